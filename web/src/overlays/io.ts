// The overlays view's requests: the window list, the screens, and the actions (open, close, reset,
// move), each through the page's one request module.
import { getJSON, postJSON } from "../api";
import { parseList, parseScreens, type ListAnswer, type ScreenInfo } from "./editor";

/** The open windows; null when the program did not answer (the view keeps what it shows). */
export async function overlayList(): Promise<ListAnswer | null> {
  const r = await getJSON("/api/overlay/list");
  return r.ok && r.data ? parseList(r.data) : null;
}

/** The screens; one stand-in screen when they cannot be read. */
export async function overlayScreens(): Promise<ScreenInfo> {
  const r = await getJSON("/api/overlay/screen");
  return parseScreens(r.ok ? r.data : null);
}

/** Posts one action; the text of its refusal, or "" when it went through. */
export async function overlayAction(url: string): Promise<string> {
  return (await postJSON(url)).error;
}
