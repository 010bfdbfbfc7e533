// Writes the control panel with the bundled video service client inlined,
// since the program serves the one page and nothing beside it.
// Usage: node inline.mjs PAGE BUNDLE OUT
import { readFileSync, writeFileSync } from "node:fs";

const [page, bundle, out] = process.argv.slice(2);
const marker = "<!-- video-service -->";
const html = readFileSync(page, "utf8");
if (!html.includes(marker)) throw new Error(`${page} has no ${marker}`);
const code = readFileSync(bundle, "utf8").replaceAll("</script", "<\\/script");
writeFileSync(out, html.replace(marker, () => `<script>\n${code}\n</script>`));
