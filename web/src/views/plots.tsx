// Charts of lap traces over distance (uPlot), sized to their container and kept in step with each other.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { col } from "../widgets/base";

export interface SeriesDef {
  label: string;
  color: string;
  width?: number;
  dash?: number[];
  step?: boolean;
}

/** One chart: x values and one list of y values per series (null where a lap has no value). */
export function Chart(props: {
  title: string;
  x: number[];
  ys: (number | null)[][];
  series: SeriesDef[];
  height: number;
  sync?: string;
  yFmt?: (v: number) => string;
  xFmt?: (v: number) => string;
  yRange?: [number, number];
  zero?: boolean;
  xLabel?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const p = props;
  useLayoutEffect(() => {
    const el = box.current!;
    const width = Math.max(200, el.clientWidth);
    const fg = col("muted");
    const grid = col("grid");
    const opts: uPlot.Options = {
      width,
      height: p.height,
      title: p.title,
      legend: { show: true, live: true },
      cursor: p.sync ? { sync: { key: p.sync }, drag: { x: true, y: false } } : { drag: { x: true, y: false } },
      scales: { x: { time: false }, y: p.yRange ? { range: p.yRange } : {} },
      axes: [
        { stroke: fg, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, values: p.xFmt ? (_u, vs) => vs.map((v) => p.xFmt!(v)) : undefined, size: 30 },
        { stroke: fg, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid }, values: p.yFmt ? (_u, vs) => vs.map((v) => p.yFmt!(v)) : undefined, size: 60 },
      ],
      series: [
        { label: p.xLabel ?? "", value: p.xFmt ? (_u, v) => (v == null ? "—" : p.xFmt!(v)) : undefined },
        ...p.series.map((s) => ({
          label: s.label,
          stroke: s.color,
          width: s.width ?? 1.5,
          dash: s.dash,
          spanGaps: false,
          paths: s.step ? uPlot.paths.stepped!({ align: 1 }) : undefined,
          value: p.yFmt ? (_u: uPlot, v: number | null) => (v == null ? "—" : p.yFmt!(v)) : undefined,
        })),
      ],
    };
    if (p.zero) {
      opts.hooks = {
        drawAxes: [
          (u: uPlot) => {
            const y = u.valToPos(0, "y", true);
            const ctx = u.ctx;
            ctx.save();
            ctx.strokeStyle = fg;
            ctx.beginPath();
            ctx.moveTo(u.bbox.left, y);
            ctx.lineTo(u.bbox.left + u.bbox.width, y);
            ctx.stroke();
            ctx.restore();
          },
        ],
      };
    }
    const u = new uPlot(opts, [p.x, ...p.ys] as uPlot.AlignedData, el);
    plot.current = u;
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(() => u.setSize({ width: Math.max(200, el.clientWidth), height: p.height })) : null;
    ro?.observe(el);
    return () => {
      ro?.disconnect();
      u.destroy();
      plot.current = null;
    };
  }, [p.title, p.series.map((s) => s.label + s.color).join("|"), p.height]);
  useEffect(() => {
    plot.current?.setData([p.x, ...p.ys] as uPlot.AlignedData);
  }, [p.x, p.ys]);
  return <div class="chart" ref={box} />;
}
