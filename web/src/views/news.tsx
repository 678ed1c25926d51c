// News of the sim: the items of iRacing's feed as the local server turned them into plain text.
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";
import { getJSON } from "../api";
import { dateText, safeURL } from "./format";

interface NewsItem {
  title: string;
  link: string;
  date: number;
  summary: string;
  image?: string;
  tags?: string[];
}

export function NewsView() {
  const [items, setItems] = useState<NewsItem[] | null>(null);
  const [source, setSource] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const load = async (refresh: boolean) => {
    setBusy(true);
    setError("");
    const r = await getJSON<{ items: NewsItem[]; source: string }>("/api/news" + (refresh ? "?refresh=1" : ""));
    setBusy(false);
    if (!r.ok || !r.data) return setError(r.error);
    setItems(Array.isArray(r.data.items) ? r.data.items : []);
    setSource(String(r.data.source ?? ""));
  };
  useEffect(() => {
    load(false);
  }, []);
  return (
    <div>
      <div class="row toolbar">
        <button onClick={() => load(true)} disabled={busy}>
          {busy ? tr("Loading…", "Cargando…", "Wird geladen…", "Carregando…") : tr("Refresh", "Actualizar", "Aktualisieren", "Atualizar")}
        </button>
        {source && <span class="muted small">{source}</span>}
      </div>
      {error && (
        <div class="card error" role="alert">
          {error}
        </div>
      )}
      {items && items.length === 0 && !error && <div class="muted">{tr("No news", "No hay noticias", "Keine Neuigkeiten", "Sem notícias")}</div>}
      <div class="cards news">
        {(items ?? []).map((n) => {
          const link = safeURL(n.link);
          const img = safeURL(n.image);
          return (
            <article class="card newsitem" key={link || n.title}>
              {img && <img class="newsimg" src={img} alt="" loading="lazy" referrerpolicy="no-referrer" />}
              <h3>
                {link ? (
                  <a href={link} target="_blank" rel="noopener noreferrer">
                    {n.title}
                  </a>
                ) : (
                  n.title
                )}
              </h3>
              <div class="muted small">
                {dateText(n.date)}
                {Array.isArray(n.tags) && n.tags.length ? (n.date ? " · " : "") + n.tags.join(", ") : ""}
              </div>
              <p>{n.summary}</p>
            </article>
          );
        })}
      </div>
    </div>
  );
}
