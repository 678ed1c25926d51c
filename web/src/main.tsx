// Boot sequence of the page: theme, overlay address, server probe, widgets, stream.
import "./app/locale"; // first: language tags are checked before any module formats numbers
import { render } from "preact";
import "./styles.css";
import { app } from "./app/state";
import { applyTheme } from "./app/theme";
import { overlayTitle, parseOverlay } from "./app/overlay";
import { boot, installOverlayHost } from "./app/boot";
import { App } from "./app/App";

function removeSplash(): void {
  document.getElementById("splash")?.remove();
}

async function start(): Promise<void> {
  applyTheme();
  const ov = parseOverlay(location.search, location.hash);
  const root = document.documentElement;
  if (ov) {
    app.OV = ov;
    root.classList.add("ov");
    if (ov.clear) root.classList.add("ov-clear");
    if (ov.preview) root.classList.add("ov-preview");
    if (ov.scale !== 1) (document.body.style as any).zoom = String(ov.scale);
    document.title = overlayTitle(ov);
    removeSplash();
  }
  await boot();
  const w = window as any;
  if (ov) {
    if (typeof w.gnReady === "function") w.gnReady();
    installOverlayHost(ov.widgets[0]);
  }
  render(<App />, document.getElementById("app")!);
  removeSplash();
  if (!ov) {
    // After the first paint; a window that is still hidden gets no animation frames, so a timer stands in.
    const ready = () => typeof w.gnReady === "function" && w.gnReady();
    requestAnimationFrame(ready);
    setTimeout(ready, 50);
  }
}

start();
