// Settings: the user's own lap store (his own small web site with a write key), where every lap goes
// instead of the account's lap store while it is switched on.
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";
import { ApiError } from "../api";
import { cloudAction, cloudStatus, type CloudStatus } from "../app/account";

export function LapStoreCard() {
  const [cs, setCs] = useState<CloudStatus | null>(null);
  const [url, setUrl] = useState("");
  const [key, setKey] = useState("");
  const [enabled, setEnabled] = useState(false);
  const [err, setErr] = useState("");
  const [note, setNote] = useState("");
  const show = (s: CloudStatus) => {
    setCs(s);
    setUrl(s.url);
    setEnabled(s.enabled);
  };
  useEffect(() => {
    cloudStatus().then(show, (e) => setErr(String(e?.message ?? e)));
  }, []);
  const act = async (body: Record<string, unknown>, done?: string) => {
    setErr("");
    setNote("");
    try {
      const r = await cloudAction(body);
      if (r && typeof r.key === "string") setKey(r.key);
      else if (r && typeof r.hasKey === "boolean") {
        show(r);
        setKey("");
      }
      if (done) setNote(done);
    } catch (e: any) {
      setErr(String(e?.message ?? e));
    }
  };
  // Forgetting keeps the laps waiting when the account can take them; otherwise the program refuses
  // (409, saying how many would be lost) until it is told to throw them away.
  const forget = async () => {
    if (!confirm(tr("Forget the address and the key of this lap store?", "¿Olvidar la dirección y la clave de este almacén?", "Adresse und Schlüssel dieses Rundenspeichers vergessen?", "Esquecer o endereço e a chave deste armazém de voltas?"))) return;
    setErr("");
    setNote("");
    try {
      const r = await cloudAction({ action: "forget" });
      show(r);
      setKey("");
      setNote(
        r.waiting > 0
          ? tr("Forgotten; the laps waiting go to your Vantor account", "Olvidado; las vueltas pendientes van a tu cuenta de Vantor", "Vergessen; die wartenden Runden gehen an dein Vantor-Konto", "Esquecido; as voltas pendentes vão para sua conta Vantor")
          : tr("Forgotten", "Olvidado", "Vergessen", "Esquecido"),
      );
    } catch (e: any) {
      if (e instanceof ApiError && e.status === 409) {
        if (confirm(e.message + ". " + tr("Forget them too?", "¿Olvidarlas también?", "Die auch vergessen?", "Esquecê-las também?"))) {
          await act({ action: "forget", discard: true }, tr("Forgotten", "Olvidado", "Vergessen", "Esquecido"));
        }
        return;
      }
      setErr(String(e?.message ?? e));
    }
  };
  return (
    <div class="card lapstore">
      <h3>{tr("My own lap store", "Mi propio almacén de vueltas", "Mein eigener Rundenspeicher", "Meu próprio armazém de voltas")}</h3>
      <p class="muted small">
        {tr(
          "Upload every lap to a lap store you run yourself instead of your Vantor account.",
          "Sube cada vuelta a un almacén de vueltas propio en lugar de a tu cuenta de Vantor.", "Jede Runde in einen selbst betriebenen Rundenspeicher hochladen statt in dein Vantor-Konto.", "Enviar cada volta para um armazém de voltas seu em vez da sua conta Vantor.",
        )}
      </p>
      <label class="row">
        {tr("Address", "Dirección", "Adresse", "Endereço")}
        <input name="url" value={url} placeholder="https://" onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
      </label>
      <label class="row">
        {tr("Write key", "Clave de escritura", "Schreibschlüssel", "Chave de escrita")}
        <input
          name="key"
          type="password"
          value={key}
          autocomplete="off"
          placeholder={cs?.hasKey ? tr("(kept)", "(guardada)", "(behalten)", "(mantida)") : ""}
          onInput={(e) => setKey((e.target as HTMLInputElement).value)}
        />
        <button onClick={() => act({ action: "newkey" })}>{tr("New key", "Nueva clave", "Neuer Schlüssel", "Nova chave")}</button>
      </label>
      <label class="row">
        <input type="checkbox" name="enabled" checked={enabled} onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)} />
        {tr("Upload my laps here", "Subir mis vueltas aquí", "Meine Runden hierhin hochladen", "Enviar minhas voltas para cá")}
      </label>
      <div class="row">
        <button data-act="save" onClick={() => act({ action: "save", url, key, enabled }, tr("Saved", "Guardado", "Gespeichert", "Salvo"))}>
          {tr("Save", "Guardar", "Speichern", "Salvar")}
        </button>
        <button data-act="test" onClick={() => act({ action: "test" }, tr("The lap store answered", "El almacén respondió", "Der Rundenspeicher hat geantwortet", "O armazém de voltas respondeu"))}>
          {tr("Test", "Probar", "Testen", "Testar")}
        </button>
        <button data-act="forget" onClick={forget}>
          {tr("Forget", "Olvidar", "Vergessen", "Esquecer")}
        </button>
      </div>
      {err && <div class="bad small" role="alert">{err}</div>}
      {note && <div class="good small">{note}</div>}
      {cs && (
        <div class="muted small">
          {tr("Waiting", "Pendientes", "Wartend", "Pendentes")}: {cs.waiting} · {tr("sent", "enviadas", "gesendet", "enviadas")}: {cs.sent}
          {cs.last != null ? " · " + new Date(cs.last).toLocaleTimeString() : ""}
          {cs.error ? " · " + cs.error : ""}
        </div>
      )}
    </div>
  );
}
