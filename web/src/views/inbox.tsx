// The inbox: a button in the header that gathers a new version, the in-app news and the account's to-dos;
// each item can be dismissed (remembered in web storage).
import { useEffect, useState } from "preact/hooks";
import { app, events } from "../app/state";
import { getLang, tr } from "../app/i18n";
import { load, save } from "../app/storage";
import { useEvents } from "../widgets/base";
import { getJSON } from "../api";
import { safeURL } from "./format";
import "./outside.css";

export interface InboxItem {
  id: string;
  title: string;
  text: string;
  view?: string;
  url?: string;
}

function localText(v: unknown): string {
  if (typeof v === "string") return v;
  if (!v || typeof v !== "object") return "";
  const o = v as Record<string, unknown>;
  const l = getLang();
  const pick = (k: string) => (typeof o[k] === "string" ? (o[k] as string) : "");
  if (l === "both") return [pick("en"), pick("es")].filter(Boolean).join(" / ");
  return pick(l) || pick("en") || pick("es");
}

/** The in-app news of app-news.json as inbox items. */
export function newsItems(doc: unknown): InboxItem[] {
  const list = (doc as any)?.items;
  if (!Array.isArray(list)) return [];
  return list
    .filter((n) => n && typeof n === "object" && typeof n.id === "string")
    .map((n) => ({
      id: "news:" + n.id,
      title: localText(n.title),
      text: localText(n.text),
      view: typeof n.view === "string" ? n.view : undefined,
      url: safeURL(n.url) || undefined,
    }));
}

/** The items of a new version and of the account's to-dos. */
export function stateItems(update: any, account: any): InboxItem[] {
  const out: InboxItem[] = [];
  if (update?.available && update.latest) {
    const v = String(update.latest.version || "").trim() || tr("new", "nueva", "neu", "nova");
    out.push({
      id: "update:" + String(update.latest.build ?? ""),
      title: tr("Vantor " + v + " is available", "Vantor " + v + " está disponible", "Vantor " + v + " ist verfügbar", "Vantor " + v + " está disponível"),
      text: tr("Update now in the settings. Your settings and laps are kept.", "Actualiza en los ajustes. Tus ajustes y vueltas se conservan.", "Aktualisiere in den Einstellungen. Deine Einstellungen und Runden bleiben erhalten.", "Atualize nos ajustes. Seus ajustes e voltas são mantidos."),
      view: "settings/about",
    });
  }
  if (account?.signedIn) {
    if (account.verified === false)
      out.push({
        id: "todo:verify:" + String(account.email ?? ""),
        title: tr("Confirm your e-mail", "Confirma tu correo", "Bestätige deine E-Mail", "Confirme seu e-mail"),
        text: tr("Open the link we sent you to confirm your address.", "Abre el enlace que te enviamos para confirmar tu dirección.", "Öffne den Link, den wir dir geschickt haben, um deine Adresse zu bestätigen.", "Abra o link que enviamos para confirmar seu endereço."),
        view: "me",
      });
    if (account.twoFactor === false)
      out.push({
        id: "todo:2fa:" + String(account.email ?? ""),
        title: tr("Turn on two-step sign-in", "Activa el inicio en dos pasos", "Anmeldung in zwei Schritten einschalten", "Ative o login em duas etapas"),
        text: tr("A code from your phone keeps your account safe.", "Un código de tu móvil protege tu cuenta.", "Ein Code von deinem Handy schützt dein Konto.", "Um código do seu celular protege sua conta."),
        view: "me",
      });
  }
  return out;
}

export function Inbox() {
  useEvents(events.prefs, events.status);
  const [items, setItems] = useState<InboxItem[]>([]);
  const [done, setDone] = useState<string[]>(() => load<string[]>("inboxDone", []));
  const [open, setOpen] = useState(false);
  const bridge = app.MODE === "bridge" && !app.REMOTE;
  useEffect(() => {
    if (!bridge) return;
    let live = true;
    const gather = async () => {
      const [u, a, n] = await Promise.all([getJSON("/api/update"), getJSON("/api/sync"), getJSON("app-news.json")]);
      if (!live) return;
      setItems([...stateItems(u.ok ? u.data : null, a.ok ? a.data : null), ...newsItems(n.ok ? n.data : null)]);
    };
    gather();
    const timer = setInterval(gather, 10 * 60 * 1000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [bridge]);
  const shown = items.filter((i) => !done.includes(i.id));
  if (!bridge || shown.length === 0) return null;
  const dismiss = (id: string) => {
    const next = [...done, id].slice(-200);
    setDone(next);
    save("inboxDone", next);
  };
  return (
    <div class="inbox">
      {open && (
        <div class="inbox-panel card" role="dialog" aria-label={tr("Inbox", "Bandeja", "Posteingang", "Caixa de entrada")}>
          {shown.map((i) => (
            <div class="inbox-item" key={i.id} data-item={i.id}>
              <b>{i.title}</b>
              <div class="small">{i.text}</div>
              <div class="row">
                {i.view && (
                  <a
                    href={"#" + i.view}
                    onClick={() => {
                      setOpen(false);
                    }}
                  >
                    {tr("Open", "Abrir", "Öffnen", "Abrir")}
                  </a>
                )}
                {i.url && (
                  <a href={i.url} target="_blank" rel="noopener noreferrer">
                    {tr("Read", "Leer", "Lesen", "Ler")}
                  </a>
                )}
                <button class="dismiss" onClick={() => dismiss(i.id)}>
                  {tr("Dismiss", "Descartar", "Verwerfen", "Dispensar")}
                </button>
              </div>
            </div>
          ))}
        </div>
      )}
      <button class="inbox-button" aria-label={tr("Inbox", "Bandeja", "Posteingang", "Caixa de entrada")} aria-expanded={open} onClick={() => setOpen(!open)}>
        ✉<span class="count">{shown.length}</span>
      </button>
    </div>
  );
}
