<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Upload a file</title>
<style>
  :root { color-scheme: light dark; }
  body {
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
    line-height: 1.5;
    margin: 0;
    padding: 1rem;
  }
  main { max-width: 36rem; margin: 0 auto; }
  h1 { font-size: 1.5rem; margin: 0 0 1rem; }
  form { display: grid; gap: 1rem; }
  label { display: block; font-weight: 600; margin-bottom: 0.25rem; }
  .hint { display: block; font-weight: 400; font-size: 0.875rem; opacity: 0.8; }
  input[type="text"], input[type="file"] {
    box-sizing: border-box;
    width: 100%;
    font: inherit;
    padding: 0.5rem;
    border: 1px solid #888;
    border-radius: 0.25rem;
  }
  button {
    font: inherit;
    padding: 0.6rem 1.2rem;
    border: 0;
    border-radius: 0.25rem;
    background: #0b57d0;
    color: #fff;
    cursor: pointer;
    justify-self: start;
  }
  button:disabled { opacity: 0.6; cursor: progress; }
  button:focus-visible, input:focus-visible { outline: 3px solid #f9ab00; outline-offset: 2px; }
  progress { width: 100%; height: 1.25rem; }
  #status { margin-top: 1rem; }
  #reply {
    white-space: pre-wrap;
    word-break: break-word;
    padding: 0.75rem;
    border: 1px solid #888;
    border-radius: 0.25rem;
    font-family: ui-monospace, Menlo, Consolas, monospace;
    font-size: 0.875rem;
  }
  [hidden] { display: none !important; }
</style>
</head>
<body>
<main>
  <h1>Upload a file</h1>
  <form id="upload" method="post" action="/upload" enctype="multipart/form-data">
    <div>
      <label for="uploadfile">File</label>
      <input type="file" id="uploadfile" name="uploadfile" required>
    </div>
    <div>
      <label for="relativePath">Folder
        <span class="hint" id="relativePath-hint">Where to put the file, inside the upload area (for example photos/2024). Leave empty for the top folder.</span>
      </label>
      <input type="text" id="relativePath" name="relativePath" aria-describedby="relativePath-hint" autocomplete="off">
    </div>
    <div>
      <label for="filename">File name
        <span class="hint" id="filename-hint">The name to store the file under. Filled in from the chosen file; you may change it.</span>
      </label>
      <input type="text" id="filename" name="filename" aria-describedby="filename-hint" autocomplete="off" required>
    </div>
    <input type="hidden" name="token" value="{{.}}">
    <button type="submit" id="send">Upload</button>
  </form>

  <div id="status" role="status" aria-live="polite" hidden>
    <label for="progress">Sending <span id="percent">0%</span></label>
    <progress id="progress" max="100" value="0">0%</progress>
    <p id="message"></p>
    <pre id="reply" hidden></pre>
  </div>
</main>
<script>
(function () {
  "use strict";
  var form = document.getElementById("upload");
  var chooser = document.getElementById("uploadfile");
  var nameField = document.getElementById("filename");
  var send = document.getElementById("send");
  var status = document.getElementById("status");
  var bar = document.getElementById("progress");
  var percent = document.getElementById("percent");
  var message = document.getElementById("message");
  var reply = document.getElementById("reply");

  // Suggest the chosen file's own name; the field stays editable.
  chooser.addEventListener("change", function () {
    if (chooser.files && chooser.files.length > 0) {
      nameField.value = chooser.files[0].name;
    }
  });

  function showProgress(fraction) {
    var p = Math.round(fraction * 100);
    bar.value = p;
    bar.textContent = p + "%";
    percent.textContent = p + "%";
  }

  form.addEventListener("submit", function (event) {
    if (!window.FormData || !window.XMLHttpRequest) {
      return; // the browser sends the form itself
    }
    event.preventDefault();
    var xhr = new XMLHttpRequest();
    xhr.open("POST", form.action);
    xhr.upload.addEventListener("progress", function (e) {
      if (e.lengthComputable && e.total > 0) {
        showProgress(e.loaded / e.total);
      }
    });
    xhr.addEventListener("load", function () {
      showProgress(1);
      message.textContent = xhr.status === 200
        ? "Upload finished. The server replied:"
        : "The server answered with status " + xhr.status + ":";
      reply.textContent = xhr.responseText;
      reply.hidden = false;
      send.disabled = false;
    });
    xhr.addEventListener("error", function () {
      message.textContent = "The upload failed: the server could not be reached.";
      send.disabled = false;
    });
    xhr.addEventListener("abort", function () {
      message.textContent = "The upload was cancelled.";
      send.disabled = false;
    });
    showProgress(0);
    message.textContent = "";
    reply.textContent = "";
    reply.hidden = true;
    status.hidden = false;
    send.disabled = true;
    xhr.send(new FormData(form));
  });
})();
</script>
</body>
</html>
