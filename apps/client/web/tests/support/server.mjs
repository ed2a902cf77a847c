// A tiny static server that answers like the application's own asset table: the three page files,
// every other path answered with the document, and the document sent with the security policy.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const WEB_ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const SCRIPT_PATH = "/assets/index-BBUUdS0r.js";
export const STYLE_PATH = "/assets/index-0TSWkUxw.css";

const BASE_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

const ASSETS = {
  "/index.html": { file: "index.html", type: "text/html; charset=utf-8" },
  [SCRIPT_PATH]: { file: SCRIPT_PATH.slice(1), type: "text/javascript; charset=utf-8" },
  [STYLE_PATH]: { file: STYLE_PATH.slice(1), type: "text/css; charset=utf-8" },
};

export function scriptHashSource() {
  const digest = createHash("sha256").update(readFileSync(join(WEB_ROOT, SCRIPT_PATH.slice(1)))).digest("base64");
  return `'sha256-${digest}'`;
}

export function contentSecurityPolicy() {
  return BASE_POLICY.replace("script-src 'self'", `script-src 'self' ${scriptHashSource()}`);
}

export async function startServer() {
  const policy = contentSecurityPolicy();
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const key = path === "/" || path === "" ? "/index.html" : path;
    const asset = ASSETS[key] ?? ASSETS["/index.html"];
    const headers = { "Content-Type": asset.type, "Cache-Control": "no-store" };
    if (asset === ASSETS["/index.html"]) headers["Content-Security-Policy"] = policy;
    // Read on every request so that an edit of the page is picked up at once.
    const body = readFileSync(join(WEB_ROOT, asset.file));
    res.writeHead(200, headers);
    res.end(req.method === "HEAD" ? undefined : body);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
