// Settings: the user's own lap store (his own small web site with a write key), where every lap goes
// instead of the account's lap store while it is switched on.
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";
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
  return (
    <div class="card lapstore">
      <h3>{tr("My own lap store", "Mi propio almacén de vueltas")}</h3>
      <p class="muted small">
        {tr(
          "Upload every lap to a lap store you run yourself instead of your Vantor account.",
          "Sube cada vuelta a un almacén de vueltas propio en lugar de a tu cuenta de Vantor.",
        )}
      </p>
      <label class="row">
        {tr("Address", "Dirección")}
        <input name="url" value={url} placeholder="https://" onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
      </label>
      <label class="row">
        {tr("Write key", "Clave de escritura")}
        <input
          name="key"
          type="password"
          value={key}
          autocomplete="off"
          placeholder={cs?.hasKey ? tr("(kept)", "(guardada)") : ""}
          onInput={(e) => setKey((e.target as HTMLInputElement).value)}
        />
        <button onClick={() => act({ action: "newkey" })}>{tr("New key", "Nueva clave")}</button>
      </label>
      <label class="row">
        <input type="checkbox" name="enabled" checked={enabled} onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)} />
        {tr("Upload my laps here", "Subir mis vueltas aquí")}
      </label>
      <div class="row">
        <button data-act="save" onClick={() => act({ action: "save", url, key, enabled }, tr("Saved", "Guardado"))}>
          {tr("Save", "Guardar")}
        </button>
        <button data-act="test" onClick={() => act({ action: "test" }, tr("The lap store answered", "El almacén respondió"))}>
          {tr("Test", "Probar")}
        </button>
        <button data-act="forget" onClick={() => confirm(tr("Forget the address, the key and the laps waiting?", "¿Olvidar la dirección, la clave y las vueltas pendientes?")) && act({ action: "forget" })}>
          {tr("Forget", "Olvidar")}
        </button>
      </div>
      {err && <div class="bad small" role="alert">{err}</div>}
      {note && <div class="good small">{note}</div>}
      {cs && (
        <div class="muted small">
          {tr("Waiting", "Pendientes")}: {cs.waiting} · {tr("sent", "enviadas")}: {cs.sent}
          {cs.last != null ? " · " + new Date(cs.last).toLocaleTimeString() : ""}
          {cs.error ? " · " + cs.error : ""}
        </div>
      )}
    </div>
  );
}
