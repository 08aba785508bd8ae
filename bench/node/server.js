// The Node.js peer: what a user typically picks for an upload endpoint. GET
// /upload reads the page template and fills in the form token on every request;
// POST /upload stores the part "uploadfile" at test/<relativePath>/<filename>
// with multer's disk storage and echoes the part's header.
"use strict";
const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const express = require("express");
const multer = require("multer");

const port = Number(process.argv[2] || 8183);
const root = path.resolve("test");

function formToken() {
  const second = Math.floor(Date.now() / 1000).toString();
  return crypto.createHash("md5").update(second).digest("hex");
}

const storage = multer.diskStorage({
  destination(req, file, done) {
    const dir = path.join(root, req.body.relativePath || "");
    if (!dir.startsWith(root)) return done(new Error("outside the storage root"));
    fs.mkdir(dir, { recursive: true }, (err) => done(err, dir));
  },
  filename(req, file, done) {
    done(null, req.body.filename || file.originalname);
  },
});
const upload = multer({ storage }).single("uploadfile");

const app = express();
app.disable("x-powered-by");
app.disable("etag");

app.get("/upload", (req, res) => {
  fs.readFile("upload.gtpl", "utf8", (err, text) => {
    if (err) return res.status(500).type("text/plain").send("upload page unavailable");
    res.type("html").send(text.replace("{{.}}", formToken()));
  });
});

app.post("/upload", (req, res) => {
  upload(req, res, (err) => {
    if (err || !req.file) return res.status(200).end();
    const f = req.file;
    res.type("text/plain").send(
      `map[Content-Disposition:[form-data; name="${f.fieldname}"; filename="${f.originalname}"]` +
        ` Content-Type:[${f.mimetype}]]`,
    );
  });
});

const server = app.listen(port, "127.0.0.1");
// Idle keep-alive connections stay open as long as ours do.
server.keepAliveTimeout = 180 * 1000;
server.headersTimeout = 181 * 1000;
server.requestTimeout = 0;
