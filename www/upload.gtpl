<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Upload files</title>
<style>
  :root {
    color-scheme: light dark;
    --fg: #1f1f1f;
    --bg: #ffffff;
    --muted: #555555;
    --line: #8a8a8a;
    --accent: #0b57d0;
    --accent-fg: #ffffff;
    --zone: #f3f6fc;
    --zone-active: #dbe6fb;
    --ok: #146c2e;
    --bad: #b3261e;
    --focus: #e37400;
  }
  @media (prefers-color-scheme: dark) {
    :root {
      --fg: #e8e8e8;
      --bg: #161616;
      --muted: #b4b4b4;
      --line: #7a7a7a;
      --accent: #a8c7fa;
      --accent-fg: #062e6f;
      --zone: #1f242d;
      --zone-active: #2c3a52;
      --ok: #7fd497;
      --bad: #f2b8b5;
      --focus: #ffb74d;
    }
  }
  * { box-sizing: border-box; }
  body {
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
    line-height: 1.5;
    margin: 0;
    padding: 1rem;
    color: var(--fg);
    background: var(--bg);
  }
  main { max-width: 40rem; margin: 0 auto; }
  h1 { font-size: 1.5rem; margin: 0 0 1rem; }
  h2 { font-size: 1.125rem; margin: 1.5rem 0 0.5rem; }
  form { display: grid; gap: 1.25rem; }
  label { display: block; font-weight: 600; }
  .hint { margin: 0.25rem 0 0; font-size: 0.875rem; color: var(--muted); }
  .error { margin: 0.25rem 0 0; font-size: 0.875rem; font-weight: 600; color: var(--bad); }
  input[type="text"], input[type="file"] {
    width: 100%;
    max-width: 100%;
    font: inherit;
    margin-top: 0.25rem;
    padding: 0.5rem;
    border: 1px solid var(--line);
    border-radius: 0.25rem;
    color: inherit;
    background: var(--bg);
  }
  input[type="text"]:disabled { opacity: 0.6; }
  input[aria-invalid="true"] { border: 2px solid var(--bad); }
  input[type="file"]::file-selector-button {
    font: inherit;
    margin-right: 0.75rem;
    padding: 0.25rem 0.75rem;
    border: 1px solid var(--line);
    border-radius: 0.25rem;
    color: inherit;
    background: var(--zone);
    cursor: pointer;
  }
  .zone {
    padding: 1rem;
    border: 2px dashed var(--line);
    border-radius: 0.5rem;
    background: var(--zone);
  }
  .zone.dragging { border-color: var(--accent); background: var(--zone-active); }
  .zone-actions { display: flex; flex-wrap: wrap; align-items: center; gap: 0.5rem 1rem; margin-top: 0.5rem; }
  .chosen { margin: 0; font-size: 0.875rem; }
  button {
    font: inherit;
    padding: 0.6rem 1.2rem;
    border: 0;
    border-radius: 0.25rem;
    background: var(--accent);
    color: var(--accent-fg);
    cursor: pointer;
  }
  button.secondary, button.cancel {
    padding: 0.25rem 0.75rem;
    border: 1px solid var(--line);
    background: transparent;
    color: inherit;
  }
  form > button { justify-self: start; }
  button:focus-visible, input:focus-visible, summary:focus-visible, .row:focus-visible {
    outline: 3px solid var(--focus);
    outline-offset: 2px;
  }
  .rows { list-style: none; margin: 0; padding: 0; display: grid; gap: 0.75rem; }
  .row {
    display: grid;
    gap: 0.375rem;
    padding: 0.75rem;
    border: 1px solid var(--line);
    border-left-width: 0.375rem;
    border-radius: 0.375rem;
  }
  .row.stored { border-left-color: var(--ok); }
  .row.failed { border-left-color: var(--bad); }
  .row-top { display: flex; flex-wrap: wrap; justify-content: space-between; gap: 0 1rem; }
  .name { font-weight: 600; overflow-wrap: anywhere; }
  .size { color: var(--muted); white-space: nowrap; }
  .row-bar { display: flex; flex-wrap: wrap; align-items: center; gap: 0.5rem; }
  .row-bar progress { flex: 1 1 8rem; min-width: 0; height: 1.25rem; accent-color: var(--accent); }
  .state { min-width: 6.5rem; font-size: 0.875rem; font-variant-numeric: tabular-nums; }
  .outcome { margin: 0; overflow-wrap: anywhere; }
  .outcome:empty { display: none; }
  .stored .outcome { color: var(--ok); font-weight: 600; }
  .failed .outcome { color: var(--bad); font-weight: 600; }
  .cancelled .outcome { color: var(--muted); font-weight: 600; }
  details { font-size: 0.875rem; }
  summary { cursor: pointer; color: var(--muted); }
  details pre {
    margin: 0.375rem 0 0;
    padding: 0.5rem;
    border: 1px solid var(--line);
    border-radius: 0.25rem;
    white-space: pre-wrap;
    overflow-wrap: anywhere;
    font-family: ui-monospace, Menlo, Consolas, monospace;
  }
  [hidden] { display: none !important; }
</style>
</head>
<body>
<main>
  <h1>Upload files</h1>
  <form id="upload" method="post" action="/upload" enctype="multipart/form-data">
    <div class="zone" id="zone">
      <label for="uploadfile">Files</label>
      <p class="hint" id="uploadfile-hint">Choose the file to upload.</p>
      <input type="file" id="uploadfile" name="uploadfile" required aria-describedby="uploadfile-hint uploadfile-error">
      <p class="error" id="uploadfile-error" hidden></p>
      <div class="zone-actions" id="zone-actions" hidden>
        <p class="chosen" id="chosen" aria-live="polite"></p>
      </div>
    </div>
    <div>
      <label for="relativePath">Folder</label>
      <input type="text" id="relativePath" name="relativePath" aria-describedby="relativePath-hint relativePath-error" autocomplete="off" spellcheck="false">
      <p class="hint" id="relativePath-hint">Where to put the files inside the upload area, for example photos/2024. Leave it empty for the top folder.</p>
      <p class="error" id="relativePath-error" hidden></p>
    </div>
    <div>
      <label for="filename">File name</label>
      <input type="text" id="filename" name="filename" required aria-describedby="filename-hint filename-error" autocomplete="off" spellcheck="false">
      <p class="hint" id="filename-hint">The name to store the file under.<noscript> Without JavaScript the page can't fill it in: type it yourself.</noscript></p>
      <p class="error" id="filename-error" hidden></p>
    </div>
    <input type="hidden" name="token" value="{{.}}">
    <button type="submit" id="send">Upload</button>
  </form>

  <section id="uploads" aria-labelledby="uploads-title" hidden>
    <h2 id="uploads-title">Uploads</h2>
    <ol class="rows" id="rows"></ol>
  </section>
</main>
<script>
(function () {
  "use strict";
  // Without these the browser posts the form itself, one file at a time.
  if (!window.FormData || !window.XMLHttpRequest || !("upload" in new XMLHttpRequest())) {
    return;
  }

  var PARALLEL = 2;  // requests in flight at once; the rest wait in order

  var form = document.getElementById("upload");
  var zone = document.getElementById("zone");
  var chooser = document.getElementById("uploadfile");
  var chooserHint = document.getElementById("uploadfile-hint");
  var zoneActions = document.getElementById("zone-actions");
  var chosen = document.getElementById("chosen");
  var folderField = document.getElementById("relativePath");
  var nameField = document.getElementById("filename");
  var nameHint = document.getElementById("filename-hint");
  var uploads = document.getElementById("uploads");
  var rows = document.getElementById("rows");

  // What the next Upload sends: {file, dir}, dir being the subfolder a folder
  // pick or a dropped folder gives the file ("" for a plain file).
  var selection = [];
  var waiting = [];
  var active = 0;
  var nextId = 1;

  form.noValidate = true;  // the checks below explain themselves better
  chooser.multiple = true;
  chooser.required = false;
  chooserHint.textContent = "Choose one or more files, or drop them anywhere on this page.";
  nameHint.textContent = "The name to store the file under, filled in from the chosen file; you may change it. Several files keep their own names.";

  if ("webkitdirectory" in chooser) {
    var folderChooser = document.createElement("input");
    folderChooser.type = "file";
    folderChooser.webkitdirectory = true;
    folderChooser.hidden = true;
    folderChooser.tabIndex = -1;
    var folderButton = document.createElement("button");
    folderButton.type = "button";
    folderButton.className = "secondary";
    folderButton.textContent = "Choose a folder";
    folderButton.addEventListener("click", function () { folderChooser.click(); });
    folderChooser.addEventListener("change", function () {
      var picked = [];
      Array.prototype.forEach.call(folderChooser.files, function (file) {
        picked.push({file: file, dir: parentOf(file.webkitRelativePath || "")});
      });
      folderChooser.value = "";
      chooser.value = "";
      choose(picked);
    });
    zoneActions.insertBefore(folderButton, chosen);
    zoneActions.appendChild(folderChooser);
    zoneActions.hidden = false;
  }

  chooser.addEventListener("change", function () {
    var picked = [];
    Array.prototype.forEach.call(chooser.files, function (file) {
      picked.push({file: file, dir: ""});
    });
    choose(picked);
  });

  // --- Sizes, paths and the checks before sending

  function formatSize(bytes) {
    if (bytes < 1000) return bytes + (bytes === 1 ? " byte" : " bytes");
    var units = ["kB", "MB", "GB", "TB"];
    var value = bytes / 1000;
    var i = 0;
    while (value >= 999.95 && i < units.length - 1) {
      value /= 1000;
      i++;
    }
    return value.toFixed(1) + " " + units[i];
  }

  function parentOf(path) {
    var cut = path.lastIndexOf("/");
    return cut < 0 ? "" : path.slice(0, cut);
  }

  function joinPath(a, b) {
    if (!a) return b;
    if (!b) return a;
    return a + "/" + b;
  }

  // The steps of `path` resolved as the server does: "" and "." dropped, ".."
  // taking back the step before it. Null when a ".." would climb above the
  // upload area.
  function resolveSteps(path) {
    var out = [];
    var parts = path.split("/");
    for (var i = 0; i < parts.length; i++) {
      var step = parts[i];
      if (step === "" || step === ".") continue;
      if (step === "..") {
        if (out.length === 0) return null;
        out.pop();
      } else {
        out.push(step);
      }
    }
    return out;
  }

  function showError(field, text) {
    var box = document.getElementById(field.id + "-error");
    box.textContent = text;
    box.hidden = !text;
    if (text) {
      field.setAttribute("aria-invalid", "true");
    } else {
      field.removeAttribute("aria-invalid");
    }
  }

  function clearErrors() {
    [chooser, folderField, nameField].forEach(function (field) { showError(field, ""); });
  }

  // A first look only: the server decides what it stores.
  function check() {
    clearErrors();
    if (selection.length === 0) {
      showError(chooser, "Choose a file first.");
      return chooser;
    }
    var folder = folderField.value;
    if (resolveSteps(folder) === null) {
      showError(folderField, "The folder must stay inside the upload area: remove the .. steps that lead out of it.");
      return folderField;
    }
    if (selection.length === 1) {
      var name = nameField.value;
      var steps = resolveSteps(name);
      if (steps === null || steps.length === 0 || name.trim() === "") {
        showError(nameField, name.trim() === "" || name === "." ? "Type a name for the file." :
            "The name must stay inside the upload area: remove its .. steps.");
        return nameField;
      }
      if (resolveSteps(joinPath(folder, name)) === null) {
        showError(nameField, "The name must stay inside the upload area: remove its .. steps.");
        return nameField;
      }
    }
    return null;
  }

  // --- The selection

  function choose(picked) {
    picked.sort(function (a, b) {
      var pa = joinPath(a.dir, a.file.name);
      var pb = joinPath(b.dir, b.file.name);
      return pa < pb ? -1 : pa > pb ? 1 : 0;
    });
    selection = picked;
    clearErrors();
    if (picked.length === 1) {
      nameField.disabled = false;
      nameField.value = picked[0].file.name;
    } else if (picked.length > 1) {
      nameField.disabled = true;
      nameField.value = "";
    } else {
      nameField.disabled = false;
    }
    var total = 0;
    picked.forEach(function (p) { total += p.file.size; });
    if (picked.length === 0) {
      chosen.textContent = "";
    } else if (picked.length === 1) {
      chosen.textContent = "Chosen: " + joinPath(picked[0].dir, picked[0].file.name) +
          " (" + formatSize(total) + ")";
    } else {
      chosen.textContent = "Chosen: " + picked.length + " files, " + formatSize(total) +
          " in all. Each keeps its own name.";
    }
    zoneActions.hidden = zoneActions.children.length === 1 && picked.length === 0;
  }

  // --- Dropping files (and folders, where the browser lets us walk them)

  var dragDepth = 0;
  function carriesFiles(event) {
    var types = event.dataTransfer && event.dataTransfer.types;
    return !!types && Array.prototype.indexOf.call(types, "Files") >= 0;
  }
  document.addEventListener("dragenter", function (event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth++;
    zone.classList.add("dragging");
  });
  document.addEventListener("dragover", function (event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
  });
  document.addEventListener("dragleave", function (event) {
    if (!carriesFiles(event)) return;
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) zone.classList.remove("dragging");
  });
  document.addEventListener("drop", function (event) {
    if (!carriesFiles(event)) return;
    event.preventDefault();  // or the browser opens the file in place of the page
    dragDepth = 0;
    zone.classList.remove("dragging");
    var transfer = event.dataTransfer;
    var entries = [];
    // Entries must be taken while the event runs; walking them may take longer.
    if (transfer.items && transfer.items.length && transfer.items[0].webkitGetAsEntry) {
      Array.prototype.forEach.call(transfer.items, function (item) {
        var entry = item.kind === "file" ? item.webkitGetAsEntry() : null;
        if (entry) entries.push(entry);
      });
    }
    chooser.value = "";
    if (entries.length === 0) {
      var plain = [];
      Array.prototype.forEach.call(transfer.files, function (file) {
        plain.push({file: file, dir: ""});
      });
      choose(plain);
      return;
    }
    var found = [];
    Promise.all(entries.map(function (entry) { return walk(entry, "", found); })).then(function () {
      choose(found);
    });
  });

  function walk(entry, dir, found) {
    return new Promise(function (resolve) {
      if (entry.isFile) {
        entry.file(function (file) {
          found.push({file: file, dir: dir});
          resolve();
        }, function () { resolve(); });
        return;
      }
      if (!entry.isDirectory) {
        resolve();
        return;
      }
      var inner = joinPath(dir, entry.name);
      var reader = entry.createReader();
      var children = [];
      // A directory reader hands out its entries in batches until an empty one.
      (function more() {
        reader.readEntries(function (batch) {
          if (batch.length === 0) {
            Promise.all(children.map(function (child) { return walk(child, inner, found); }))
                .then(function () { resolve(); });
            return;
          }
          children = children.concat(Array.prototype.slice.call(batch));
          more();
        }, function () { resolve(); });
      })();
    });
  }

  // --- Rows: one request per file, PARALLEL at a time

  function element(tag, className, text) {
    var el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function addRow(file, relativePath, filename) {
    var id = nextId++;
    var row = {
      file: file,
      relativePath: relativePath,
      filename: filename,
      shownPath: (resolveSteps(joinPath(relativePath, filename)) || []).join("/"),
      xhr: null,
      done: false,
    };
    row.li = element("li", "row");
    row.li.tabIndex = -1;
    var top = element("div", "row-top");
    var name = element("span", "name", joinPath(relativePath, filename));
    name.id = "row-name-" + id;
    top.appendChild(name);
    top.appendChild(element("span", "size", formatSize(file.size)));
    var line = element("div", "row-bar");
    row.bar = element("progress");
    row.bar.max = 100;
    row.bar.value = 0;
    row.state = element("span", "state", "Waiting");
    row.state.id = "row-state-" + id;
    row.bar.setAttribute("aria-labelledby", name.id + " " + row.state.id);
    row.cancel = element("button", "cancel", "Cancel");
    row.cancel.type = "button";
    row.cancel.setAttribute("aria-label", "Cancel " + filename);
    row.cancel.addEventListener("click", function () { cancel(row); });
    line.appendChild(row.bar);
    line.appendChild(row.state);
    line.appendChild(row.cancel);
    row.outcome = element("p", "outcome");
    row.outcome.setAttribute("role", "status");
    row.outcome.setAttribute("aria-live", "polite");
    row.details = element("details");
    row.details.hidden = true;
    row.summary = element("summary", "", "Server's reply");
    row.reply = element("pre");
    row.details.appendChild(row.summary);
    row.details.appendChild(row.reply);
    row.li.appendChild(top);
    row.li.appendChild(line);
    row.li.appendChild(row.outcome);
    row.li.appendChild(row.details);
    rows.appendChild(row.li);
    return row;
  }

  function setProgress(row, percent, label) {
    row.bar.value = percent;
    row.bar.textContent = percent + "%";
    row.state.textContent = label;
  }

  // `label` replaces the progress label: "Stored", "Failed" or "Cancelled".
  function finish(row, stored, text, label) {
    row.done = true;
    row.li.classList.add(stored ? "stored" : label === "Cancelled" ? "cancelled" : "failed");
    if (stored) {
      setProgress(row, 100, "Stored");
    } else {
      row.bar.hidden = true;  // how far it got no longer matters
      row.state.textContent = label || "Failed";
    }
    var focused = document.activeElement === row.cancel;
    row.cancel.hidden = true;
    if (focused) row.li.focus();
    row.outcome.textContent = text;
  }

  function pump() {
    while (active < PARALLEL && waiting.length > 0) {
      send(waiting.shift());
    }
  }

  function cancel(row) {
    if (row.done) return;
    if (row.xhr) {
      row.xhr.abort();  // the abort handler finishes the row
      return;
    }
    var at = waiting.indexOf(row);
    if (at >= 0) waiting.splice(at, 1);
    finish(row, false, "Cancelled: nothing was stored", "Cancelled");
  }

  function outcomeText(status, hasReply, row) {
    if (status === 200 && hasReply) {
      return "Stored " + row.shownPath + " (" + formatSize(row.file.size) + ")";
    }
    switch (status) {
      case 403: return "Refused: the folder must stay inside the upload area";
      case 409: return "A file or folder is in the way";
      case 413: return "Refused: the file is larger than the server accepts";
      case 507: return "The server's disk is full";
      default: return "The server could not store the file";
    }
  }

  // The reply as text a person can read: an HTML page (a proxy's error page)
  // shown by its words, never as markup.
  function replyText(xhr) {
    var body = xhr.responseText || "";
    var type = (xhr.getResponseHeader("Content-Type") || "").toLowerCase();
    if (type.indexOf("html") >= 0 || /^\s*<(!doctype|html)/i.test(body)) {
      var doc = new DOMParser().parseFromString(body, "text/html");
      body = (doc.body ? doc.body.textContent : doc.documentElement.textContent) || "";
      body = body.replace(/\s+/g, " ").trim();
    }
    return body;
  }

  function send(row) {
    active++;
    var xhr = new XMLHttpRequest();
    row.xhr = xhr;
    setProgress(row, 0, "Sending 0%");
    xhr.open("POST", form.action);
    xhr.upload.addEventListener("progress", function (event) {
      if (event.lengthComputable && event.total > 0) {
        var percent = Math.floor((event.loaded / event.total) * 100);
        setProgress(row, percent, "Sending " + percent + "%");
      }
    });
    // Every byte is out: the server is storing the file and can't be stopped now.
    xhr.upload.addEventListener("load", function () {
      setProgress(row, 100, "Storing");
      row.cancel.hidden = true;
    });
    xhr.addEventListener("load", function () {
      var text = replyText(xhr);
      var stored = xhr.status === 200 && text !== "";
      row.summary.textContent = "Server's reply (status " + xhr.status +
          (xhr.statusText ? " " + xhr.statusText : "") + ")";
      row.reply.textContent = text === "" ? "The reply was empty." : text;
      row.details.hidden = false;
      finish(row, stored, outcomeText(xhr.status, text !== "", row));
    });
    xhr.addEventListener("error", function () {
      finish(row, false, "The server could not be reached");
    });
    xhr.addEventListener("abort", function () {
      finish(row, false, "Cancelled: nothing was stored", "Cancelled");
    });
    xhr.addEventListener("loadend", function () {
      row.xhr = null;
      active--;
      pump();
    });
    var data = new FormData();
    data.append("relativePath", row.relativePath);
    data.append("filename", row.filename);
    data.append("token", form.elements.token.value);
    data.append("uploadfile", row.file, row.file.name);
    xhr.send(data);
  }

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    var wrong = check();
    if (wrong) {
      wrong.focus();
      return;
    }
    var folder = folderField.value;
    var single = selection.length === 1;
    selection.forEach(function (picked) {
      var row = addRow(picked.file, joinPath(folder, picked.dir),
          single ? nameField.value : picked.file.name);
      waiting.push(row);
    });
    uploads.hidden = false;
    chooser.value = "";
    choose([]);
    nameField.value = "";
    pump();
  });
})();
</script>
</body>
</html>
