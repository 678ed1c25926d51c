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
import { useEvents, useFrame } from "./base";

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
}

function cell(k: string, c: CellCtx) {
  const r = app.race;
  const f = c.f;
  switch (k) {
    case "pos":
      return <td class="num">{f.pos || ""}</td>;
    case "cpos":
      return <td class="num">{f.cpos || ""}</td>;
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
          {f.pit === true ? <span class="pitmark">PIT</span> : null}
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
    case "ir":
      return <td class="num">{irText(c.d.ir)}</td>;
    case "irc": {
      const v = r.irc.get(c.d.idx);
      return <td class={"num " + (v == null ? "" : v >= 0 ? "good" : "bad")}>{ircText(v)}</td>;
    }
    case "laps":
      return <td class="num">{f.laps ?? ""}</td>;
    case "last":
      return <td class={"num " + (f.last != null && f.best != null && f.last > 0 && f.last === f.best ? "pb" : "")}>{lapTime(f.last)}</td>;
    case "best":
      return <td class={"num " + (c.fastest != null && f.best === c.fastest ? "fl" : "")}>{lapTime(f.best)}</td>;
    case "gap":
      return <td class="num">{c.gap === "Leader" ? t("l.leader") : c.gap}</td>;
    case "int":
      return <td class="num">{c.int}</td>;
    case "pit":
      return <td class="num">{f.stops || ""}</td>;
    case "pgain": {
      const s = placesText(f.grid, f.pos);
      return <td class={"num " + (s.startsWith("+") ? "good" : s.startsWith("−") ? "bad" : "")}>{s}</td>;
    }
    case "tyre":
      return <td class="num">{f.tyre != null ? "#" + f.tyre : ""}</td>;
    case "inc":
      return <td class="num">{c.d.inc}x</td>;
    default:
      return <td />;
  }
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
  useFrame();
  useEvents(events.session, events.config);
  const cfg = ui("rel");
  const r = app.race;
  const T = app.T;
  const [box, width, room] = useFit();
  const allCols = (cfg.cols as string[]) ?? [];
  const cols = fitColumns(allCols, width);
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
  const rows = fitAround(around, room);
  return (
    <div ref={box}>
      <Items keys={(cfg.head as string[]) ?? []} cls="head" />
      {rows.length === 0 ? (
        <div class="muted">{t("l.noData")}</div>
      ) : (
        <table class="tbl rel">
          <tbody>
            {rows.map((row) => {
              const d = r.driver(row.idx);
              if (!d) return null;
              const f = carFacts(r, row.idx);
              return (
                <tr key={row.idx} class={(row.player ? "me " : "") + (row.mark ? "lap-" + row.mark : "")}>
                  {cols.map((k) =>
                    k === "gap" ? (
                      <td key={k} class="num gap">
                        {gapText(row)}
                      </td>
                    ) : (
                      <Cell key={k} k={k} c={{ d, f, gap: "", int: "", fastest: null }} />
                    ),
                  )}
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {rows.length ? <HiddenCols all={allCols} shown={cols} /> : null}
      <Items keys={(cfg.foot as string[]) ?? []} cls="foot" />
    </div>
  );
}

function Cell(props: { k: string; c: CellCtx }) {
  return cell(props.k, props.c);
}

export function StandingsTable(props: { all: boolean }) {
  const cfg = ui("std");
  const r = app.race;
  const T = app.T;
  const [box, width, room] = useFit();
  const allCols = (cfg.cols as string[]) ?? [];
  const cols = fitColumns(allCols, width);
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
  return (
    <div ref={box}>
    <table class="tbl std">
      <thead>
        <tr>
          {cols.map((k) => (
            <th key={k}>{colHead(k)}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {shown.map((row, i) => {
          if (!row)
            return (
              <tr key={"sep" + i} class="sep">
                <td colSpan={cols.length}>⋯</td>
              </tr>
            );
          const d = r.driver(row.idx);
          if (!d) return null;
          const f = carFacts(r, row.idx);
          return (
            <tr key={row.idx} class={row.idx === r.player ? "me" : ""}>
              {cols.map((k) => (
                <Cell key={k} k={k} c={{ d, f, gap: row.gap, int: row.int, fastest }} />
              ))}
            </tr>
          );
        })}
      </tbody>
    </table>
    <HiddenCols all={allCols} shown={cols} />
    </div>
  );
}

export function StandingsW() {
  useFrame();
  useEvents(events.session, events.config);
  const cfg = ui("std");
  return (
    <div>
      <Items keys={(cfg.head as string[]) ?? []} cls="head" />
      {app.race.field.length ? <StandingsTable all={false} /> : <div class="muted">{t("l.noData")}</div>}
      <Items keys={(cfg.foot as string[]) ?? []} cls="foot" />
    </div>
  );
}
