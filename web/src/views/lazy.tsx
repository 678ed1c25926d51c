// Views (and panels) that few people open every day are loaded on demand, in their own file of the build, so that the
// page starts fast and overlays never load them.
import type { ComponentType, JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { t } from "../app/i18n";

export function lazyView<P extends object = {}>(load: () => Promise<{ default: ComponentType<P> }>): (props: P) => JSX.Element {
  let loaded: ComponentType<P> | null = null;
  return function Lazy(props: P) {
    const [C, setC] = useState<ComponentType<P> | null>(() => loaded);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (loaded) return;
      load()
        .then((m) => {
          loaded = m.default;
          setC(() => m.default);
        })
        .catch(() => setFailed(true));
    }, []);
    if (failed) return <div class="card warn">{t("l.loadFailed")}</div>;
    return C ? <C {...props} /> : <div class="muted">…</div>;
  };
}
