// What Vantor costs the computer the simulation runs on: its own processor share and memory (its overlay
// processes included), next to the simulation's frame rate and processor figures from its telemetry.
// Shown in Settings and as a widget of the live grid; read from /api/cost every few seconds.
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";

export interface Cost {
  cpuPercent: number; // of one core
  cores: number;
  memoryBytes: number;
  processes: number;
  streams: number;
  game: Record<string, number | null>;
}

const EVERY_MS = 3000;

/** The panel's rows as label and text ("—" for what is not known). */
export function costRows(c: Cost | null): [string, string][] {
  const dash = "—";
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  // The simulation gives its processor and graphics load as a fraction of one.
  const share = (v: unknown) => {
    const n = num(v);
    return n === null ? dash : Math.round(n * 100) + " %";
  };
  const cpu = num(c?.cpuPercent);
  const mem = num(c?.memoryBytes);
  const fps = num(c?.game?.FrameRate);
  return [
    [tr("Vantor processor", "Procesador de Vantor"), cpu === null ? dash : cpu.toFixed(1) + " % " + tr("of a core", "de un núcleo")],
    [
      tr("Vantor memory", "Memoria de Vantor"),
      mem === null ? dash : (mem / 1048576).toFixed(0) + " MB" + (c && c.processes > 1 ? " (" + c.processes + " " + tr("processes", "procesos") + ")" : ""),
    ],
    [tr("Live streams", "Conexiones en vivo"), c ? String(c.streams) : dash],
    [tr("Simulation frame rate", "Fotogramas del simulador"), fps === null ? dash : Math.round(fps) + " fps"],
    [tr("Simulation processor", "Procesador del simulador"), share(c?.game?.CpuUsageFG)],
    [tr("Simulation graphics", "Gráficos del simulador"), share(c?.game?.GpuUsage)],
  ];
}

/** The figures, asked for again every few seconds while shown. */
export function useCost(): Cost | null {
  const [cost, setCost] = useState<Cost | null>(null);
  useEffect(() => {
    let live = true;
    const get = () =>
      fetch("/api/cost", { cache: "no-store" })
        .then((r) => (r.ok ? r.json() : null))
        .then((j) => {
          if (live && j && typeof j === "object") setCost(j as Cost);
        })
        .catch(() => {});
    get();
    const id = setInterval(get, EVERY_MS);
    return () => {
      live = false;
      clearInterval(id);
    };
  }, []);
  return cost;
}

export function CostPanel() {
  const rows = costRows(useCost());
  return (
    <table class="tbl small cost" aria-label={tr("What Vantor costs", "Lo que cuesta Vantor")}>
      <tbody>
        {rows.map(([k, v]) => (
          <tr key={k}>
            <th>{k}</th>
            <td>{v}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function CostW() {
  return <CostPanel />;
}
