// The Discord setting: connect a channel through its webhook, choose what race posts carry, send a test.
import { useEffect, useState } from "preact/hooks";
import { getJSON, postJSON } from "../api";
import { langCode, tr } from "../app/i18n";
import { when } from "./journal";

interface DiscordState {
  connected: boolean;
  results: boolean;
  irating: boolean;
  name: string;
  lang?: string;
  lastPost: number;
  /** Why stored sign-ins cannot be read yet (a locked keyring); empty when nothing waits. */
  keyring?: string;
}

async function discordCall(body?: Record<string, unknown>): Promise<{ state?: DiscordState; error?: string }> {
  const r = await (body ? postJSON<DiscordState>("/api/discord", body) : getJSON<DiscordState>("/api/discord"));
  return r.ok && r.data ? { state: r.data } : { error: r.error };
}

export function DiscordSettings() {
  const [st, setSt] = useState<DiscordState | null>(null);
  const [webhook, setWebhook] = useState("");
  const [name, setName] = useState("");
  const [results, setResults] = useState(true);
  const [irating, setIrating] = useState(true);
  const [lang, setLang] = useState(langCode() === "es" ? "es" : "en");
  const [msg, setMsg] = useState<{ text: string; bad: boolean } | null>(null);
  const [busy, setBusy] = useState(false);

  const take = (s: DiscordState) => {
    setSt(s);
    setName(s.name ?? "");
    setResults(s.results);
    setIrating(s.irating);
    if (s.lang === "es" || s.lang === "en") setLang(s.lang);
  };
  useEffect(() => {
    discordCall().then((r) => (r.state ? take(r.state) : setMsg({ text: r.error ?? "", bad: true })));
  }, []);
  // While stored sign-ins wait for the keyring, ask again now and then: once it opens the stored settings
  // are back, and the form takes them.
  const waiting = !!st?.keyring;
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(async () => {
      const r = await discordCall();
      if (!r.state) return;
      if (r.state.keyring) setSt(r.state);
      else take(r.state);
    }, 3000);
    return () => clearInterval(timer);
  }, [waiting]);

  const run = async (body: Record<string, unknown>, ok: string) => {
    setBusy(true);
    setMsg(null);
    const r = await discordCall(body);
    setBusy(false);
    if (r.state) take(r.state);
    setMsg(r.error ? { text: r.error, bad: true } : { text: ok, bad: false });
    return !r.error;
  };
  const save = async (hook: string) => {
    if (await run({ action: "save", webhook: hook, name, results, irating, lang }, hook === "" ? tr("Disconnected", "Desconectado", "Getrennt", "Desconectado") : tr("Saved", "Guardado", "Gespeichert", "Salvo"))) setWebhook("");
  };

  return (
    <div class="card discord">
      <h3>Discord</h3>
      <p class="muted small">
        {tr(
          "Post your race results to a Discord channel: Channel settings → Integrations → Webhooks → Copy Webhook URL.",
          "Publica tus resultados en un canal de Discord: Ajustes del canal → Integraciones → Webhooks → Copiar URL del webhook.", "Poste deine Rennergebnisse in einen Discord-Kanal: Kanaleinstellungen → Integrationen → Webhooks → Webhook-URL kopieren.", "Publique seus resultados de corrida num canal do Discord: Configurações do canal → Integrações → Webhooks → Copiar URL do webhook.",
        )}
      </p>
      <div class="row">
        {st?.keyring ? (
          <span class="discord-status discord-keyring bad" role="status">
            {tr(st.keyring.charAt(0).toUpperCase() + st.keyring.slice(1), "Los accesos guardados esperan al llavero del escritorio", "Gespeicherte Zugänge warten auf den Schlüsselbund des Desktops", "Os acessos salvos aguardam o chaveiro da área de trabalho")}
          </span>
        ) : (
          <span class={"discord-status " + (st?.connected ? "good" : "muted")}>
            {st == null ? "…" : st.connected ? tr("Connected", "Conectado", "Verbunden", "Conectado") : tr("Not connected", "Sin conectar", "Nicht verbunden", "Não conectado")}
          </span>
        )}
        {st?.lastPost ? (
          <span class="muted small">
            {tr("last post", "última publicación", "letzter Beitrag", "última publicação")} {when(st.lastPost)}
          </span>
        ) : null}
      </div>
      <label class="row">
        <input
          class="discord-webhook"
          type="url"
          autocomplete="off"
          spellcheck={false}
          style={{ flex: 1 }}
          aria-label={tr("Webhook link", "Enlace del webhook", "Webhook-Link", "Link do webhook")}
          placeholder={st?.connected ? tr("(connected: leave empty to keep it)", "(conectado: déjalo vacío para conservarlo)", "(verbunden: leer lassen, um ihn zu behalten)", "(conectado: deixe vazio para mantê-lo)") : "https://discord.com/api/webhooks/…"}
          value={webhook}
          onInput={(e) => setWebhook((e.target as HTMLInputElement).value)}
        />
      </label>
      <label class="row">
        {tr("Post as", "Publicar como", "Posten als", "Publicar como")}
        <input class="discord-name" maxLength={40} placeholder="Vantor" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      <label class="row">
        <input class="discord-results" type="checkbox" checked={results} onChange={(e) => setResults((e.target as HTMLInputElement).checked)} />
        {tr("Post every race automatically", "Publicar cada carrera automáticamente", "Jedes Rennen automatisch posten", "Publicar cada corrida automaticamente")}
      </label>
      <label class="row">
        <input class="discord-irating" type="checkbox" checked={irating} onChange={(e) => setIrating((e.target as HTMLInputElement).checked)} />
        {tr("Include the estimated iRating change", "Incluir el cambio de iRating estimado", "Die geschätzte iRating-Änderung einschließen", "Incluir a variação estimada de iRating")}
      </label>
      <label class="row">
        {tr("Language of the posts", "Idioma de las publicaciones", "Sprache der Beiträge", "Idioma das publicações")}
        <select class="discord-lang" value={lang} onChange={(e) => setLang((e.target as HTMLSelectElement).value)}>
          <option value="en">English</option>
          <option value="es">Español</option>
        </select>
      </label>
      <div class="row">
        <button class="on discord-save" disabled={busy || waiting} onClick={() => save(webhook.trim() === "" && st?.connected ? "keep" : webhook.trim())}>
          {tr("Save", "Guardar", "Speichern", "Salvar")}
        </button>
        <button class="discord-test" disabled={busy || !st?.connected} onClick={() => run({ action: "test", lang }, tr("Test message sent", "Mensaje de prueba enviado", "Testnachricht gesendet", "Mensagem de teste enviada"))}>
          {tr("Send a test", "Enviar una prueba", "Test senden", "Enviar um teste")}
        </button>
        {st?.connected && (
          <button class="discord-disconnect" disabled={busy} onClick={() => save("")}>
            {tr("Disconnect", "Desconectar", "Trennen", "Desconectar")}
          </button>
        )}
      </div>
      {msg && msg.text && <div class={"discord-msg small " + (msg.bad ? "bad" : "good")}>{msg.text}</div>}
    </div>
  );
}
