// Views that few people open every day are loaded on demand, in their own file of the build, so that the
// page starts fast and overlays never load them.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";
import { t } from "../app/i18n";

export function lazyView(load: () => Promise<{ default: ComponentType }>): ComponentType {
  let loaded: ComponentType | null = null;
  return function Lazy() {
    const [C, setC] = useState<ComponentType | null>(() => loaded);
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
    return C ? <C /> : <div class="muted">…</div>;
  };
}
