// The overlays view: open and close each widget's overlay window, which ones open by themselves on
// track, lock, opacity, scale and window kind, the screen editor that moves and sizes the windows on a
// picture of the screens, and the previews. What it computes and asks the program lives in ../overlays.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { fix } from "../app/units";
import { setConfig } from "../app/boot";
import { useEvents } from "../widgets/base";
import { liveWidgets } from "../widgets/registry";
import { WidgetBox } from "./live";
import { useAdmin } from "./views";
import {
  EditorDrag,
  actionNote,
  editorItems,
  fitScale,
  moveURL,
  pictureBox,
  type EditorItem,
  type ListAnswer,
  type Rect,
  type ScreenInfo,
} from "../overlays/editor";
import { overlayAction, overlayList, overlayScreens } from "../overlays/io";

function useOverlayList(): [ListAnswer, () => void] {
  const [list, setList] = useState<ListAnswer>({ open: [], rects: {}, supported: true });
  const refresh = () => {
    overlayList().then((l) => l && setList(l));
  };
  useEffect(() => {
    refresh();
    const h = setInterval(refresh, 2000);
    return () => clearInterval(h);
  }, []);
  return [list, refresh];
}

const PICTURE_W = 720;
const PICTURE_H = 300;

function ScreenEditor(props: { list: ListAnswer; onMoved: () => void }) {
  useEvents(events.config);
  const [screens, setScreens] = useState<ScreenInfo | null>(null);
  const [draft, setDraft] = useState<{ widget: string; rect: Rect } | null>(null);
  const [err, setErr] = useState("");
  // The picture's scale and desktop of the latest drawing, which a drag's pointer positions are read in.
  const view = useRef<{ k: number; virtual: Rect }>({ k: 1, virtual: [0, 0, 1920, 1080] });
  const [drag] = useState(() => new EditorDrag(() => view.current));
  // The picture takes the card's width up to its full size (a phone's screen is narrower than it).
  const card = useRef<HTMLDivElement>(null);
  const [avail, setAvail] = useState(PICTURE_W);
  useLayoutEffect(() => {
    const el = card.current;
    if (!el) return;
    const fit = () => {
      const cs = getComputedStyle(el);
      const inner = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      setAvail(Math.max(120, Math.min(PICTURE_W, Math.floor(inner) - 2)));
    };
    fit(); // before the first paint, so that the picture never shows wider than the card
    if (typeof ResizeObserver !== "function") return;
    const ro = new ResizeObserver(fit);
    ro.observe(el);
    return () => ro.disconnect();
  }, [screens != null]);
  useEffect(() => {
    overlayScreens().then(setScreens);
  }, []);
  if (!screens) return null;
  const v = screens.virtual;
  const k = fitScale(v, avail, PICTURE_H);
  view.current = { k, virtual: v };
  const items: EditorItem[] = editorItems(props.list.rects, app.CFG.positions as Record<string, unknown>);
  const px = (r: Rect) => {
    const b = pictureBox(r, v, k);
    return { left: b.left + "px", top: b.top + "px", width: b.width + "px", height: b.height + "px" };
  };

  const down = (e: PointerEvent, item: EditorItem, mode: "move" | "size") => {
    e.preventDefault();
    e.stopPropagation();
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    setDraft(drag.down(item, mode, e.clientX, e.clientY));
  };
  const move = (e: PointerEvent) => {
    const d = drag.move(e.clientX, e.clientY);
    if (d) setDraft(d);
  };
  const up = async (e: PointerEvent) => {
    if (!drag.active) return;
    const d = drag.up(e.clientX, e.clientY);
    if (!d) {
      setDraft(null);
      return;
    }
    const why = await overlayAction(moveURL(d.widget, d.rect));
    setErr(why);
    setDraft(null);
    props.onMoved();
  };

  return (
    <div class="card" id="screen-editor" ref={card}>
      <h3>{t("ov.screens")}</h3>
      <p class="muted small">{screens.available ? t("ov.screenHelp") : t("ov.noDisplay")}</p>
      <div
        class="screens"
        style={{
          position: "relative",
          width: v[2] * k + "px",
          height: v[3] * k + "px",
          background: "var(--bg)",
          border: "1px solid var(--line)",
          borderRadius: "6px",
          touchAction: "none",
          userSelect: "none",
        }}
        onPointerMove={move as any}
        onPointerUp={up as any}
      >
        {screens.screens.map((s, i) => (
          <div
            key={"s" + i}
            class="screen"
            style={{
              position: "absolute",
              ...px(s),
              border: "1px solid var(--muted)",
              boxSizing: "border-box",
              color: "var(--muted)",
              fontSize: "11px",
              padding: "2px 4px",
            }}
          >
            {i + 1} · {s[2]}×{s[3]}
          </div>
        ))}
        {items.map((it) => {
          const r = draft && draft.widget === it.widget ? draft.rect : it.rect;
          return (
            <div
              key={it.widget}
              class={"ovrect" + (it.open ? " open" : "")}
              data-w={it.widget}
              title={`${t("w." + it.widget)} ${r[0]},${r[1]} ${r[2]}×${r[3]}`}
              style={{
                position: "absolute",
                ...px(r),
                boxSizing: "border-box",
                border: "1px solid var(--accent, #4c8dff)",
                background: it.open ? "rgba(76,141,255,.35)" : "rgba(76,141,255,.12)",
                borderStyle: it.open ? "solid" : "dashed",
                cursor: "move",
                fontSize: "10px",
                overflow: "hidden",
                whiteSpace: "nowrap",
              }}
              onPointerDown={(e) => down(e as any, it, "move")}
            >
              {t("w." + it.widget)}
              <span
                class="grip"
                style={{
                  position: "absolute",
                  right: 0,
                  bottom: 0,
                  width: "10px",
                  height: "10px",
                  background: "var(--accent, #4c8dff)",
                  cursor: "nwse-resize",
                }}
                onPointerDown={(e) => down(e as any, it, "size")}
              />
            </div>
          );
        })}
      </div>
      {err && <div class="notice">{err}</div>}
    </div>
  );
}

export function OverlaysView() {
  useEvents(events.config);
  const admin = useAdmin();
  const [list, refresh] = useOverlayList();
  const [err, setErr] = useState("");
  const c = app.CFG;
  const set = (patch: Record<string, unknown>) => setConfig({ ...app.CFG, ...patch });
  const autoList = Array.isArray(c.autoWidgets) ? c.autoWidgets : [];
  // What the last action did, told beside the row it came from (or under the buttons for all).
  const [said, setSaid] = useState<{ w: string; text: string; bad: boolean } | null>(null);
  const run = async (url: string, w = "*") => {
    const note = actionNote(url, await overlayAction(url), list.supported);
    setErr("");
    if (note?.kind === "refused") setSaid({ w, text: t("ov.refused") + ": " + note.error, bad: true });
    else if (note?.kind === "noScreen") setSaid({ w, text: t("ov.openedNoScreen"), bad: true });
    else setSaid(null);
    refresh();
  };
  const canOpen = admin && list.supported;
  const toggleAuto = (id: string, on: boolean) => {
    const next = autoList.filter((w) => w !== id);
    if (on) next.push(id);
    set({ autoWidgets: next.length ? next : null });
  };
  const check = (label: string, value: boolean, key: string, id?: string) => (
    <label class="row check">
      <input type="checkbox" id={id} checked={value} onChange={(e) => set({ [key]: (e.target as HTMLInputElement).checked })} />
      <span>{label}</span>
    </label>
  );

  return (
    <div>
      <div class="cards">
        <div class="card" id="overlay-windows">
          <h3>{t("ov.windows")}</h3>
          <p class="muted">{t("l.overlayNote")}</p>
          {!admin && <div class="notice">{t("ov.admin")}</div>}
          {!list.supported && <div class="notice">{t("ov.noDisplay")}</div>}
          <table class="tbl small">
            <tbody>
              {liveWidgets().map((w) => {
                // Without a screen a started window never shows: it is not called open.
                const isOpen = list.open.includes(w.id) && list.supported;
                const msg = said && said.w === w.id ? said : null;
                return (
                  <tr key={w.id} data-w={w.id}>
                    <td>{t("w." + w.id)}</td>
                    <td class="muted ov-state">{isOpen ? t("ov.isOpen") : ""}</td>
                    <td>
                      {isOpen ? (
                        <button class="ov-close" onClick={() => run(`/api/overlay/close?w=${w.id}`, w.id)}>
                          {t("ov.close")}
                        </button>
                      ) : (
                        <button
                          class="ov-open"
                          disabled={!canOpen}
                          title={!admin ? t("ov.admin") : !list.supported ? t("ov.noDisplay") : undefined}
                          onClick={() => run(`/api/overlay/open?w=${w.id}`, w.id)}
                        >
                          {t("ov.open")}
                        </button>
                      )}
                      {msg && (
                        <div class={"small ov-said " + (msg.bad ? "bad" : "good")} role="alert">
                          {msg.text}
                        </div>
                      )}
                    </td>
                    <td>
                      <label title={t("ov.autoHelp")}>
                        <input
                          type="checkbox"
                          class="ov-auto"
                          checked={autoList.includes(w.id)}
                          onChange={(e) => toggleAuto(w.id, (e.target as HTMLInputElement).checked)}
                        />{" "}
                        {t("ov.auto")}
                      </label>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <div class="row">
            <button id="ov-close-all" onClick={() => run("/api/overlay/close?w=*")}>
              {t("ov.closeAll")}
            </button>
            <button id="ov-reset" onClick={() => run("/api/overlay/reset")}>
              {t("ov.reset")}
            </button>
          </div>
          {(err || (said && said.w === "*")) && (
            <div class="notice" id="ov-error" role="alert">
              {err || said!.text}
            </div>
          )}
        </div>
        <div class="card" id="overlay-behaviour">
          {check(t("l.autoStart"), c.autoStart === true, "autoStart")}
          {check(t("l.closeOnExit"), c.closeOnExit !== false, "closeOnExit")}
          {check(t("l.lockOverlays"), c.lock === true, "lock", "ov-lock")}
          {check(t("ov.edit"), c.edit === true, "edit")}
          <label class="row">
            {t("l.opacity")}{" "}
            <input
              type="range"
              id="ov-alpha"
              min={40}
              max={255}
              value={c.alpha ?? 255}
              onChange={(e) => set({ alpha: Number((e.target as HTMLInputElement).value) })}
            />{" "}
            {Math.round(((c.alpha ?? 255) / 255) * 100)}%
          </label>
          <label class="row">
            {t("l.scale")}{" "}
            <input
              type="range"
              id="ov-scale"
              min={0.5}
              max={2}
              step={0.05}
              value={c.scale ?? 1}
              onChange={(e) => set({ scale: Number((e.target as HTMLInputElement).value) })}
            />{" "}
            {fix(c.scale ?? 1, 2)}×
          </label>
          <label class="row">
            {t("ov.engine")}{" "}
            <select value={c.engine === "edge" ? "edge" : "webview"} onChange={(e) => set({ engine: (e.target as HTMLSelectElement).value })}>
              <option value="webview">{t("ov.webview")}</option>
              <option value="edge">{t("ov.edge")}</option>
            </select>
          </label>
          {check(t("ov.desktop"), c.startWithWindows === true, "startWithWindows", "ov-desktop")}
          <label class="row">
            {t("ov.compositing")}{" "}
            <select
              id="ov-compositing"
              value={c.windowCompositing === "on" || c.windowCompositing === "off" ? c.windowCompositing : "auto"}
              onChange={(e) => set({ windowCompositing: (e.target as HTMLSelectElement).value })}
            >
              <option value="auto">{t("ov.compAuto")}</option>
              <option value="on">{t("ov.compOn")}</option>
              <option value="off">{t("ov.compOff")}</option>
            </select>
          </label>
        </div>
      </div>
      <ScreenEditor list={list} onMoved={refresh} />
      <h3>{t("l.previews")}</h3>
      <div class="previews">
        {liveWidgets().map((w) => (
          <div key={w.id} class="preview ov-look">
            <div class="muted small">
              {t("w." + w.id)} · <code>?overlay={w.id}</code>
            </div>
            <WidgetBox id={w.id} chrome={false} />
          </div>
        ))}
      </div>
    </div>
  );
}
