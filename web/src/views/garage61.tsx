// Settings: the link to the user's Garage 61 account (a personal access token that stays on this PC).
import { useEffect, useState } from "preact/hooks";
import { tr } from "../app/i18n";
import { getJSON, postJSON } from "../api";

interface G61Status {
  connected: boolean;
  user?: { firstName?: string; lastName?: string; slug?: string } | null;
}

export function Garage61Settings() {
  const [s, setS] = useState<G61Status | null>(null);
  const [token, setToken] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    getJSON<G61Status>("/api/g61/status").then((r) => (r.ok && r.data ? setS(r.data) : setError(r.error)));
  }, []);
  const send = async (value: string) => {
    setBusy(true);
    setError("");
    const r = await postJSON<G61Status>("/api/g61/token", { token: value });
    setBusy(false);
    if (r.ok && r.data) {
      setS(r.data);
      setToken("");
    } else setError(r.error);
  };
  const name = s?.user ? [s.user.firstName, s.user.lastName].filter(Boolean).join(" ") || s.user.slug || "" : "";
  return (
    <div class="card garage61">
      <h3>Garage 61</h3>
      {s?.connected ? (
        <>
          <div class="g61-user">
            {tr("Connected", "Conectado", "Verbunden", "Conectado")}
            {name ? " · " + name : ""}
          </div>
          <button onClick={() => send("")} disabled={busy}>
            {tr("Disconnect", "Desconectar", "Trennen", "Desconectar")}
          </button>
        </>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            send(token);
          }}
        >
          <p class="muted small">
            {tr("Paste a personal access token of your Garage 61 account.", "Pega un token de acceso personal de tu cuenta de Garage 61.", "Füge ein persönliches Zugriffstoken deines Garage-61-Kontos ein.", "Cole um token de acesso pessoal da sua conta Garage 61.")}
          </p>
          <input
            type="password"
            name="g61token"
            autocomplete="off"
            aria-label={tr("Garage 61 token", "Token de Garage 61", "Garage-61-Token", "Token do Garage 61")}
            value={token}
            onInput={(e) => setToken((e.target as HTMLInputElement).value)}
          />
          <button type="submit" disabled={busy || !token.trim()}>
            {tr("Connect", "Conectar", "Verbinden", "Conectar")}
          </button>
        </form>
      )}
      {error && (
        <div class="error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}
