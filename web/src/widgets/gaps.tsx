// Gaps: how the time gap to the nearest cars ahead and behind changes, plotted with uPlot.
import { useEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { app, events } from "../app/state";
import { t } from "../app/i18n";
import { ui } from "../app/boot";
import { col } from "./base";
import { secondsTicks } from "./ticks";

/** The cars to follow: the nearest `n` ahead and behind at the latest sample. */
export function gapSeries(hist: { t: number; gaps: Map<number, number> }[], minutes: number, n: number) {
  if (!hist.length) return { cars: [] as number[], data: [[], []] as number[][] };
  const lastS = hist[hist.length - 1];
  const entries = [...lastS.gaps.entries()];
  const ahead = entries.filter((e) => e[1] > 0).sort((a, b) => a[1] - b[1]).slice(0, n);
  const behind = entries.filter((e) => e[1] <= 0).sort((a, b) => b[1] - a[1]).slice(0, n);
  const cars = [...ahead, ...behind].map((e) => e[0]);
  const from = lastS.t - minutes * 60;
  const xs: number[] = [];
  const ys: (number | null)[][] = cars.map(() => []);
  for (const h of hist) {
    if (h.t < from) continue;
    xs.push(h.t - lastS.t);
    cars.forEach((c, i) => ys[i].push(h.gaps.get(c) ?? null));
  }
  return { cars, data: [xs, ...ys] as number[][] };
}

export function GapsW() {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current!;
    let plot: uPlot | null = null;
    let key = "";
    let lastLen = -1;
    let lastDraw = 0;
    const update = () => {
      const now = performance.now();
      const hist = app.race.gapHist.buf;
      if (hist.length === lastLen && now - lastDraw < 2000) return;
      if (now - lastDraw < 500) return;
      lastDraw = now;
      lastLen = hist.length;
      const cfg = ui("gaps");
      const { cars, data } = gapSeries(hist, Number(cfg.minutes) || 5, Number(cfg.cars) || 2);
      const k = cars.join(",");
      const w = Math.max(200, el.clientWidth);
      if (!plot || k !== key) {
        plot?.destroy();
        key = k;
        const palette = [col("good"), col("info"), col("warn"), col("bad"), col("accent"), col("muted")];
        plot = new uPlot(
          {
            width: w,
            height: 150,
            legend: { show: true, live: false },
            cursor: { show: false },
            scales: { x: { time: false } },
            axes: [
              { stroke: col("muted"), grid: { stroke: col("grid") }, values: (_u, v, _axis, _space, incr) => secondsTicks(v, incr) },
              { stroke: col("muted"), grid: { stroke: col("grid") } },
            ],
            series: [
              {},
              ...cars.map((c, i) => ({
                label: "#" + (app.race.driver(c)?.num ?? c),
                stroke: palette[i % palette.length],
                width: 1.5,
                spanGaps: false,
              })),
            ],
          },
          data as uPlot.AlignedData,
          el,
        );
      } else {
        if (Math.abs(plot.width - w) > 4) plot.setSize({ width: w, height: 150 });
        plot.setData(data as uPlot.AlignedData);
      }
    };
    const off = events.frame.on(update);
    return () => {
      off();
      plot?.destroy();
    };
  }, []);
  return (
    <div>
      <div ref={ref} class="uplot-host" aria-label={t("w.gaps")} />
    </div>
  );
}
