// The relative and standings tables.
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { fix, lapTime, tempOf, tempUnit } from "../app/units";
import { ui } from "../app/boot";
import type { Driver } from "../app/session";
import { gapText, relative } from "../race/relative";
import { standings } from "../race/standings";
import { fitAround, fitColumns, fitRows } from "../race/fit";
import { useEffect, useRef, useState } from "preact/hooks";
import { carFacts, itemText } from "../race/items";
import { arr } from "../race/live";
import { placesText } from "../race/trackers";
import { useEvents, useFrame, useHot, type Hot } from "./base";

export const COL_HEAD: Record<string, string> = {
  pos: "P",
  cpos: "PC",
  num: "#",
  name: "",
  car: "",
  lic: "",
  ir: "iR",
  irc: "±iR",
  laps: "L",
  last: "",
  best: "",
  gap: "",
  int: "",
  pit: "Pit",
  pgain: "+/−",
  tyre: "#",
  inc: "Inc",
};

function colHead(k: string): string {
  if (k === "last") return t("l.last");
  if (k === "best") return t("l.best");
  if (k === "gap") return "Gap";
  if (k === "int") return "Int";
  if (k === "laps") return t("l.laps");
  return COL_HEAD[k] ?? k;
}

function licClass(lic: string): string {
  const c = lic.trim().charAt(0).toUpperCase();
  return "R D C B A P".split(" ").includes(c) ? "lic lic-" + c : "lic";
}

export function irText(ir: number): string {
  return ir > 0 ? (ir / 1000).toFixed(1) + "k" : "—";
}

function ircText(v: number | undefined): string {
  if (v == null) return "";
  return v > 0 ? "+" + v : v < 0 ? "−" + Math.abs(v) : "0";
}

interface CellCtx {
  d: Driver;
  f: ReturnType<typeof carFacts>;
  gap: string;
  int: string;
  fastest: number | null;
  rel?: boolean; // a row of the relative: its gap is the time to the car, as it comes
}

/** A cell whose figure moves with the race: its class and text, written straight into the page. */
function hotCell(k: string, c: CellCtx): Hot | null {
  const r = app.race;
  const f = c.f;
  switch (k) {
    case "pos":
      return { cls: "num", text: String(f.pos || "") };
    case "cpos":
      return { cls: "num", text: String(f.cpos || "") };
    case "ir":
      return { cls: "num", text: irText(c.d.ir) };
    case "irc": {
      const v = r.irc.get(c.d.idx);
      return { cls: "num " + (v == null ? "" : v >= 0 ? "good" : "bad"), text: ircText(v) };
    }
    case "laps":
      return { cls: "num", text: String(f.laps ?? "") };
    case "last":
      return { cls: "num " + (f.last != null && f.best != null && f.last > 0 && f.last === f.best ? "pb" : ""), text: lapTime(f.last) };
    case "best":
      return { cls: "num " + (c.fastest != null && f.best === c.fastest ? "fl" : ""), text: lapTime(f.best) };
    case "gap":
      return c.rel ? { cls: "num gap", text: c.gap } : { cls: "num", text: c.gap === "Leader" ? t("l.leader") : c.gap };
    case "int":
      return { cls: "num", text: c.int };
    case "pit":
      return { cls: "num", text: String(f.stops || "") };
    case "pgain": {
      const s = placesText(f.grid, f.pos);
      return { cls: "num " + (s.startsWith("+") ? "good" : s.startsWith("−") ? "bad" : ""), text: s };
    }
    case "tyre":
      return { cls: "num", text: f.tyre != null ? "#" + f.tyre : "" };
    case "inc":
      return { cls: "num", text: c.d.inc + "x" };
    default:
      return null;
  }
}

/** What a cell that is not hot shows, as the part of the table's structure it is. */
function cellKey(k: string, c: CellCtx): string {
  switch (k) {
    case "num":
      return c.d.num + "/" + (c.d.classColor ?? "");
    case "name":
      return c.d.name + (c.f.pit === true ? "/pit" : "");
    case "car":
      return c.d.carShort;
    case "lic":
      return c.d.lic;
    default:
      return "";
  }
}

/** A cell that is not hot, as Preact renders it. */
function cell(k: string, c: CellCtx) {
  switch (k) {
    case "num":
      return (
        <td class="num">
          <span class="carnum" style={c.d.classColor ? { borderColor: c.d.classColor } : undefined}>
            {c.d.num}
          </span>
        </td>
      );
    case "name":
      return (
        <td class="name">
          {c.d.name}
          {c.f.pit === true ? <span class="pitmark">PIT</span> : null}
        </td>
      );
    case "car":
      return <td class="muted">{c.d.carShort}</td>;
    case "lic":
      return (
        <td>
          <span class={licClass(c.d.lic)}>{c.d.lic}</span>
        </td>
      );
    default:
      return <td />;
  }
}

/** A table's rows for one frame: each row's key and class, and its cells' contexts. */
interface TRow {
  key: string;
  cls: string;
  c: CellCtx | null; // null: the separator of skipped rows
}

/** The structure of a table's rows (their order, classes and quiet cells) for the columns `cols`. */
function rowsKey(rows: TRow[], cols: string[]): string {
  let s = cols.join(",");
  for (const row of rows) {
    s += "\n" + row.key + "|" + row.cls;
    if (row.c) for (const k of cols) if (!HOT.has(k)) s += "|" + cellKey(k, row.c);
  }
  return s;
}

/** The figures of the hot cells of the rows, in the order of the page. */
function rowsHot(rows: TRow[], cols: string[]): Hot[] {
  const out: Hot[] = [];
  for (const row of rows) if (row.c) for (const k of cols) if (HOT.has(k)) out.push(hotCell(k, row.c)!);
  return out;
}

/** The columns whose cells are hot. */
const HOT = new Set(["pos", "cpos", "ir", "irc", "laps", "last", "best", "gap", "int", "pit", "pgain", "tyre", "inc"]);

function Rows(props: { rows: TRow[]; cols: string[] }) {
  const cols = props.cols;
  return (
    <>
      {props.rows.map((row) =>
        row.c ? (
          <tr key={row.key} class={row.cls}>
            {cols.map((k) => (HOT.has(k) ? <td key={k} data-h="" /> : <Cell key={k} k={k} c={row.c!} />))}
          </tr>
        ) : (
          <tr key={row.key} class="sep">
            <td colSpan={cols.length}>⋯</td>
          </tr>
        ),
      )}
    </>
  );
}

/**
 * Rows an overlay window holds (Infinity outside overlays): the rows of the box's table now plus as
 * many as the space below the overlay's content takes (fewer when the content runs past the window's
 * bottom), at least three.
 */
function roomFor(el: HTMLElement): number {
  if (!app.OV) return Infinity;
  const trs = el.querySelectorAll("tbody tr");
  if (!trs.length) return Infinity;
  const body = trs[0].parentElement!.getBoundingClientRect();
  const rowH = body.height / trs.length;
  if (!(rowH > 0)) return Infinity;
  const content = el.closest(".ovgrid") ?? el;
  const free = document.documentElement.clientHeight - content.getBoundingClientRect().bottom;
  return Math.max(3, trs.length + Math.floor(free / rowH));
}

/**
 * The width of a box and the rows its overlay window holds, read again when the box or the window
 * changes size (never per frame): showing fewer or more rows resizes the box, and the second reading
 * then gives the same room.
 */
function useFit(): [preact.RefObject<HTMLDivElement>, number, number] {
  const ref = useRef<HTMLDivElement>(null);
  const [w, setW] = useState(0);
  const [room, setRoom] = useState(Infinity);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const read = () => {
      setW(el.clientWidth);
      setRoom(roomFor(el));
    };
    read();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(read) : null;
    ro?.observe(el);
    window.addEventListener("resize", read);
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", read);
    };
  }, []);
  return [ref, w, room];
}

/** The sign that columns gave way to a narrow box, naming them (nothing when all are shown). */
function HiddenCols(props: { all: string[]; shown: string[] }) {
  const gone = props.all.filter((c) => !props.shown.includes(c));
  if (!gone.length) return null;
  return (
    <div class="cols-hidden" data-hidden={gone.join(" ")}>
      ⋯ {gone.map((c) => t("opt." + c)).join(", ")}: {t("l.colsHidden")}
    </div>
  );
}

export function Items(props: { keys: string[]; cls: string }) {
  useFrame();
  const fmt = { temp: (c: number) => fix(tempOf(c), 0) + tempUnit() };
  const items = props.keys.map((k) => itemText(k, app.race, t, fmt)).filter((i) => i.text);
  if (!items.length) return null;
  return (
    <div class={"items " + props.cls}>
      {items.map((i) => (
        <span key={i.key} class={i.hi ? "hi" : ""}>
          {i.text}
        </span>
      ))}
    </div>
  );
}

export function RelativeW() {
  useEvents(events.session, events.config, events.prefs);
  const cfg = ui("rel");
  const [box, width, room] = useFit();
  const allCols = (cfg.cols as string[]) ?? [];
  const cols = fitColumns(allCols, width);
  const [rows, root] = useHot(
    () => {
      const r = app.race;
      const T = app.T;
      const around = relative({
        idxs: r.field.map((d) => d.idx),
        player: r.player,
        estTime: arr(T, "CarIdxEstTime"),
        pct: arr(T, "CarIdxLapDistPct"),
        lap: arr(T, "CarIdxLap"),
        lapTime: r.estLap,
        ahead: Number(cfg.ahead) || 0,
        behind: Number(cfg.behind) || 0,
      });
      const out: TRow[] = [];
      for (const row of fitAround(around, room)) {
        const d = r.driver(row.idx);
        if (!d) continue;
        out.push({
          key: String(row.idx),
          cls: (row.player ? "me " : "") + (row.mark ? "lap-" + row.mark : ""),
          c: { d, f: carFacts(r, row.idx), gap: gapText(row), int: "", fastest: null, rel: true },
        });
      }
      return out;
    },
    (rows) => rowsKey(rows, cols),
    (rows) => rowsHot(rows, cols),
  );
  return (
    <div ref={box}>
      <Items keys={(cfg.head as string[]) ?? []} cls="head" />
      <div ref={root}>
        {rows.length === 0 ? (
          <div class="muted">{t("l.noData")}</div>
        ) : (
          <table class="tbl rel">
            <tbody>
              <Rows rows={rows} cols={cols} />
            </tbody>
          </table>
        )}
      </div>
      {rows.length ? <HiddenCols all={allCols} shown={cols} /> : null}
      <Items keys={(cfg.foot as string[]) ?? []} cls="foot" />
    </div>
  );
}

function Cell(props: { k: string; c: CellCtx }) {
  return cell(props.k, props.c);
}

export function StandingsTable(props: { all: boolean }) {
  useEvents(events.session, events.config, events.prefs);
  const cfg = ui("std");
  const [box, width, room] = useFit();
  const allCols = (cfg.cols as string[]) ?? [];
  const cols = fitColumns(allCols, width);
  const [rows, root] = useHot(
    () => {
      const r = app.race;
      const T = app.T;
      const rows = standings({
        idxs: r.field.map((d) => d.idx),
        classOf: (i) => r.driver(i)?.classId ?? 0,
        player: r.player,
        pos: arr(T, "CarIdxPosition"),
        cpos: arr(T, "CarIdxClassPosition"),
        f2: arr(T, "CarIdxF2Time"),
        myClass: cfg.myClass !== false,
        multiClass: r.multiClass,
      });
      const bests = arr(T, "CarIdxBestLapTime");
      let fastest: number | null = null;
      for (const row of rows) {
        const b = bests[row.idx];
        if (typeof b === "number" && b > 0 && (fastest == null || b < fastest)) fastest = b;
      }
      const shown = props.all ? rows : fitRows(rows, r.player, Number(cfg.top) || 0, Number(cfg.around) || 0, room);
      const out: TRow[] = [];
      shown.forEach((row, i) => {
        if (!row) {
          out.push({ key: "sep" + i, cls: "sep", c: null });
          return;
        }
        const d = r.driver(row.idx);
        if (!d) return;
        out.push({ key: String(row.idx), cls: row.idx === r.player ? "me" : "", c: { d, f: carFacts(r, row.idx), gap: row.gap, int: row.int, fastest } });
      });
      return out;
    },
    (rows) => rowsKey(rows, cols),
    (rows) => rowsHot(rows, cols),
  );
  return (
    <div ref={box}>
      <div ref={root}>
        <table class="tbl std">
          <thead>
            <tr>
              {cols.map((k) => (
                <th key={k}>{colHead(k)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            <Rows rows={rows} cols={cols} />
          </tbody>
        </table>
      </div>
      <HiddenCols all={allCols} shown={cols} />
    </div>
  );
}

export function StandingsW() {
  useEvents(events.session, events.config);
  // Rendered again when the field comes or goes; the table follows the frames itself.
  useHot(
    () => app.race.field.length > 0,
    String,
    () => [],
  );
  const cfg = ui("std");
  return (
    <div>
      <Items keys={(cfg.head as string[]) ?? []} cls="head" />
      {app.race.field.length ? <StandingsTable all={false} /> : <div class="muted">{t("l.noData")}</div>}
      <Items keys={(cfg.foot as string[]) ?? []} cls="foot" />
    </div>
  );
}
