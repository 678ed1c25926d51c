// The live view: the widgets in a reorderable grid, each of which can be hidden; and overlay mode.
import { useState } from "preact/hooks";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { load, save } from "../app/storage";
import { setUI, ui } from "../app/boot";
import { UI_CHOICES, UI_DEFAULTS } from "../app/uiDefaults";
import type { Json } from "../app/config";
import { liveWidgets, WIDGET_BY_ID } from "../widgets/registry";
import { useEvents } from "../widgets/base";

/** The widget order: saved order first (known names only), then any widget it lacks, in default order. */
export function widgetOrder(): string[] {
  const all = liveWidgets().map((w) => w.id);
  const saved = load<unknown>("order", null);
  const out: string[] = [];
  if (Array.isArray(saved)) for (const id of saved) if (typeof id === "string" && all.includes(id) && !out.includes(id)) out.push(id);
  for (const id of all) if (!out.includes(id)) out.push(id);
  return out;
}

export function hiddenWidgets(): string[] {
  const saved = load<unknown>("hiddenW", null);
  if (Array.isArray(saved)) return saved.filter((x): x is string => typeof x === "string");
  return liveWidgets()
    .filter((w) => w.hidden)
    .map((w) => w.id);
}

export function visibleWidgetIds(): string[] {
  if (app.OV) return app.OV.widgets.filter((id) => WIDGET_BY_ID.has(id) && !WIDGET_BY_ID.get(id)!.gated);
  const hid = hiddenWidgets();
  return widgetOrder().filter((id) => !hid.includes(id));
}

function saveOrder(order: string[]) {
  save("order", order);
  events.prefs.emit();
}
function saveHidden(h: string[]) {
  save("hiddenW", h);
  events.prefs.emit();
}

function move(id: string, to: string | number) {
  const order = widgetOrder();
  const from = order.indexOf(id);
  if (from < 0) return;
  order.splice(from, 1);
  const at = typeof to === "number" ? Math.max(0, Math.min(order.length, to)) : order.indexOf(to);
  order.splice(at < 0 ? order.length : at, 0, id);
  saveOrder(order);
}

/** A choice's name for people ("session" of the delta source is the session's best lap). */
function optLabel(k: string, v: string): string {
  const key = k === "delta" && v === "session" ? "opt.session.src" : "opt." + v;
  const s = t(key);
  return s === key ? v : s;
}

function settingLabel(k: string, name: string): string {
  const key = `set.${k}.${name}`;
  const s = t(key);
  return s === key ? name : s;
}

function SettingsForm(props: { k: string }) {
  useEvents(events.config);
  const cur = ui(props.k);
  const defs = UI_DEFAULTS[props.k] ?? {};
  return (
    <form class="wset" onSubmit={(e) => e.preventDefault()}>
      {Object.entries(defs).map(([name, dv]) => {
        const v = cur[name];
        const choices = UI_CHOICES[props.k + "." + name];
        const set = (x: Json) => setUI(props.k, { [name]: x });
        const label = settingLabel(props.k, name);
        let input;
        if (typeof dv === "boolean")
          input = <input type="checkbox" checked={v === true} onChange={(e) => set((e.target as HTMLInputElement).checked)} />;
        else if (typeof dv === "number")
          input = (
            <input
              type="number"
              step="any"
              value={Number(v)}
              onChange={(e) => {
                const n = Number((e.target as HTMLInputElement).value);
                if (Number.isFinite(n)) set(n);
              }}
            />
          );
        else if (choices && Array.isArray(dv)) {
          // A list setting: every choice as a check box, kept in the order of the choices.
          const list = Array.isArray(v) ? (v as Json[]).map(String) : [];
          return (
            <fieldset key={name} class="choices" data-setting={name}>
              <legend>{label}</legend>
              {choices.map((c) => (
                <label key={c} class="chk">
                  <input
                    type="checkbox"
                    checked={list.includes(c)}
                    onChange={(e) => {
                      const on = (e.target as HTMLInputElement).checked;
                      const keep = list.filter((x) => x !== c && choices.includes(x));
                      const next = on ? [...keep, c] : keep;
                      set(choices.filter((x) => next.includes(x)));
                    }}
                  />{" "}
                  {optLabel(props.k, c)}
                </label>
              ))}
            </fieldset>
          );
        } else if (choices)
          input = (
            <select value={String(v)} onChange={(e) => set((e.target as HTMLSelectElement).value)}>
              {choices.map((c) => (
                <option key={c} value={c}>
                  {optLabel(props.k, c)}
                </option>
              ))}
            </select>
          );
        else if (Array.isArray(dv))
          input = (
            <input
              value={Array.isArray(v) ? (v as Json[]).join(", ") : ""}
              onChange={(e) =>
                set(
                  (e.target as HTMLInputElement).value
                    .split(",")
                    .map((s) => s.trim())
                    .filter(Boolean),
                )
              }
            />
          );
        else input = <input value={String(v ?? "")} onChange={(e) => set((e.target as HTMLInputElement).value)} />;
        return (
          <label key={name} data-setting={name}>
            <span>{label}</span>
            {input}
          </label>
        );
      })}
      <button type="button" onClick={() => setUI(props.k, null)}>
        {t("l.reset")}
      </button>
    </form>
  );
}

export function WidgetBox(props: { id: string; chrome: boolean }) {
  const w = WIDGET_BY_ID.get(props.id)!;
  const [open, setOpen] = useState(false);
  const [over, setOver] = useState(false);
  const Comp = w.Comp;
  const editing = app.editing && props.chrome;
  return (
    <section
      class={"widget w-" + w.id + (over ? " dropover" : "")}
      data-w={w.id}
      aria-label={t("w." + w.id)}
      onDragOver={(e) => {
        if (!editing) return;
        e.preventDefault();
        setOver(true);
      }}
      onDragLeave={() => setOver(false)}
      onDrop={(e) => {
        setOver(false);
        const id = e.dataTransfer?.getData("text/x-vt-widget");
        if (editing && id && id !== w.id) move(id, w.id);
      }}
    >
      {props.chrome && (
        <header
          class="wh"
          draggable={editing}
          onDragStart={(e) => e.dataTransfer?.setData("text/x-vt-widget", w.id)}
        >
          <h3>{t("w." + w.id)}</h3>
          {editing && (
            <span class="wtools">
              <button title={t("l.moveLeft")} aria-label={t("l.moveLeft")} onClick={() => move(w.id, widgetOrder().indexOf(w.id) - 1)}>
                ◀
              </button>
              <button title={t("l.moveRight")} aria-label={t("l.moveRight")} onClick={() => move(w.id, widgetOrder().indexOf(w.id) + 1)}>
                ▶
              </button>
              <button
                class="hide"
                title={t("l.hide")}
                aria-label={t("l.hide") + " " + t("w." + w.id)}
                onClick={() => saveHidden([...hiddenWidgets(), w.id])}
              >
                ✕
              </button>
            </span>
          )}
          {w.cfg && (
            <button class="gear" title={t("l.widgetSettings")} aria-label={t("l.widgetSettings")} onClick={() => setOpen(!open)}>
              ⚙
            </button>
          )}
        </header>
      )}
      {open && w.cfg && <SettingsForm k={w.cfg} />}
      <div class="wb">
        <Comp id={w.id} />
      </div>
    </section>
  );
}

export function LiveGrid(props: { ids?: string[] }) {
  useEvents(events.prefs);
  const ids = props.ids ?? visibleWidgetIds();
  const hidden = hiddenWidgets();
  return (
    <div>
      {!props.ids && (
        <div class="toolbar">
          <button
            class={app.editing ? "on" : ""}
            aria-pressed={app.editing}
            onClick={() => {
              app.editing = !app.editing;
              events.prefs.emit();
            }}
          >
            {app.editing ? t("l.done") : t("l.edit")}
          </button>
          {app.editing && hidden.length > 0 && (
            <span class="hiddenlist">
              {t("l.hidden")}:{" "}
              {hidden
                .filter((id) => WIDGET_BY_ID.has(id))
                .map((id) => (
                  <button key={id} onClick={() => saveHidden(hidden.filter((x) => x !== id))}>
                    + {t("w." + id)}
                  </button>
                ))}
            </span>
          )}
        </div>
      )}
      <div class={"wgrid" + (app.editing ? " editing" : "")}>
        {ids.map((id) => (
          <WidgetBox key={id} id={id} chrome={true} />
        ))}
      </div>
    </div>
  );
}

export function OverlayView() {
  const ids = visibleWidgetIds();
  if (!ids.length)
    return (
      <div class="card warn" role="status">
        <b>{t("l.unknownWidgets")}</b>: {(app.OV?.widgets ?? []).join(", ")}
        <div class="muted small">
          {t("l.knownWidgets")} {liveWidgets().map((w) => w.id).join(", ")}
        </div>
      </div>
    );
  return (
    <div class="ovgrid">
      {ids.map((id) => (
        <WidgetBox key={id} id={id} chrome={false} />
      ))}
    </div>
  );
}
