// What Vantor costs the computer the simulation runs on: the processor share and proportional memory of
// the program and of every process it started (its windows' web engine processes, its overlay windows),
// in total and per part, next to the simulation's frame rate and processor figures from its telemetry.
// Shown in Settings and as a widget of the live grid; read from /api/cost every few seconds. The program
// measures the processor share between two asks, so the first answer only has the average since start.
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";
import { getJSON } from "../api";

/** One part of the program: itself ("program"), its main window's web engine ("main window"), one
 * overlay ("overlay <widget>"), or another program it started (by that program's name). */
export interface CostGroup {
  name: string;
  processes: number;
  cpuPercent: number | null;
  memoryBytes: number;
}

export interface Cost {
  cpuPercent: number | null; // of one core, over the span since the previous ask
  span?: number; // seconds; 0 on the first ask, whose share is the average since each process started
  cores: number;
  memoryBytes: number; // proportional (a page shared by n processes counts 1/n in each)
  processes: number;
  groups?: CostGroup[];
  streams: number;
  game: Record<string, number | null>;
}

const EVERY_MS = 3000;
// The first answer measures no span yet: the next ask comes sooner.
const FIRST_MS = 1000;

/** A part's name as the panel shows it. */
function groupLabel(name: string): string {
  if (name === "program") return tr("Program", "Programa", "Programm", "Programa");
  if (name === "main window") return tr("Main window", "Ventana principal", "Hauptfenster", "Janela principal");
  if (name.startsWith("overlay ")) return tr("Overlay", "Overlay", "Overlay", "Overlay") + " " + name.slice(8);
  return name;
}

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
  const mb = (v: number) => (v / 1048576).toFixed(0) + " MB";
  const parts: [string, string][] = (Array.isArray(c?.groups) ? c!.groups : []).map((g) => {
    const gc = num(g.cpuPercent);
    const gm = num(g.memoryBytes);
    return ["· " + groupLabel(g.name), (gc === null ? dash : gc.toFixed(1) + " %") + " · " + (gm === null ? dash : mb(gm))];
  });
  return [
    [tr("Vantor processor", "Procesador de Vantor", "Vantor-Prozessor", "Processador do Vantor"), cpu === null ? dash : cpu.toFixed(1) + " % " + tr("of a core", "de un núcleo", "eines Kerns", "de um núcleo")],
    [
      tr("Vantor memory", "Memoria de Vantor", "Vantor-Speicher", "Memória do Vantor"),
      mem === null ? dash : mb(mem) + (c && c.processes > 1 ? " (" + c.processes + " " + tr("processes", "procesos", "Prozesse", "processos") + ")" : ""),
    ],
    ...parts,
    [tr("Live streams", "Conexiones en vivo", "Live-Streams", "Transmissões ao vivo"), c ? String(c.streams) : dash],
    [tr("Simulation frame rate", "Fotogramas del simulador", "Bildrate der Simulation", "Taxa de quadros do simulador"), fps === null ? dash : Math.round(fps) + " fps"],
    [tr("Simulation processor", "Procesador del simulador", "Prozessor der Simulation", "Processador do simulador"), share(c?.game?.CpuUsageFG)],
    [tr("Simulation graphics", "Gráficos del simulador", "Grafik der Simulation", "Gráficos do simulador"), share(c?.game?.GpuUsage)],
  ];
}

/** The figures, asked for again every few seconds while shown. */
export function useCost(): Cost | null {
  const [cost, setCost] = useState<Cost | null>(null);
  useEffect(() => {
    let live = true;
    let again: ReturnType<typeof setTimeout> | undefined;
    const get = (): Promise<void> =>
      // A page nobody sees asks nothing: the figures are asked again once it shows.
      typeof document !== "undefined" && document.hidden
        ? Promise.resolve()
        : getJSON("/api/cost")
        .then((r) => (r.ok ? r.data : null))
        .then((j) => {
          if (!live || !j || typeof j !== "object") return;
          setCost(j as Cost);
          if ((j as Cost).span === 0) again = setTimeout(get, FIRST_MS);
        });
    get();
    const id = setInterval(get, EVERY_MS);
    const shown = () => {
      if (!document.hidden) void get();
    };
    document.addEventListener("visibilitychange", shown);
    return () => {
      live = false;
      clearInterval(id);
      clearTimeout(again);
      document.removeEventListener("visibilitychange", shown);
    };
  }, []);
  return cost;
}

export function CostPanel() {
  const rows = costRows(useCost());
  return (
    <table class="tbl small cost" aria-label={tr("What Vantor costs", "Lo que cuesta Vantor", "Was Vantor kostet", "O que o Vantor consome")}>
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
