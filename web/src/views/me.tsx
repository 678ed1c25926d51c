// My account: sign-in and registration to the product account, the second sign-in step, the public
// name, encrypted sync and the account's sign-in sessions.
import { useEffect, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { app } from "../app/state";
import { getLang, t, tr } from "../app/i18n";
import { accountAction, accountStatus, passwordProblem, type AccountStatus } from "../app/account";

type Run = (body: Record<string, unknown>, after?: (reply: any) => void) => Promise<void>;

function useAccount() {
  const [st, setSt] = useState<AccountStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState("");
  const [note, setNote] = useState("");
  const reload = () =>
    accountStatus()
      .then(setSt)
      .catch((e) => setErr(String(e.message ?? e)));
  useEffect(() => {
    reload();
    // Background syncs and the first push after a registration show up without a click.
    const timer = setInterval(reload, 15000);
    return () => clearInterval(timer);
  }, []);
  const run: Run = async (body, after) => {
    setBusy(true);
    setErr("");
    setNote("");
    try {
      const reply = await accountAction(body);
      if (reply && typeof reply.signedIn === "boolean") setSt(reply);
      after?.(reply);
      if (!reply || typeof reply.signedIn !== "boolean") await reload();
    } catch (e: any) {
      setErr(String(e?.message ?? e));
      if (body.action === "sync" || body.action === "push" || body.action === "pull") reload();
    } finally {
      setBusy(false);
    }
  };
  return { st, busy, err, note, setNote, run };
}

function Field(props: { label: string; type?: string; value: string; set: (v: string) => void; name: string; auto?: string }) {
  return (
    <label class="row">
      <span class="fl">{props.label}</span>
      <input
        name={props.name}
        type={props.type ?? "text"}
        value={props.value}
        autocomplete={props.auto}
        onInput={(e) => props.set((e.target as HTMLInputElement).value)}
      />
    </label>
  );
}

function Card(props: { title: string; children: ComponentChildren; cls?: string }) {
  return (
    <div class={"card " + (props.cls ?? "")}>
      <h3>{props.title}</h3>
      {props.children}
    </div>
  );
}

/** The language of the server's mails: the page's language ("both" reads as English). */
const mailLang = () => (getLang() === "both" ? "en" : getLang());

const pwText = (p: string) =>
  p === "short"
    ? tr("Use at least 10 characters for the password", "Usa al menos 10 caracteres en la contraseña")
    : p === "long"
      ? tr("Password too long", "Contraseña demasiado larga")
      : "";

function SignIn(props: { run: Run; busy: boolean }) {
  const [email, setEmail] = useState("");
  const [pw, setPw] = useState("");
  const [code, setCode] = useState("");
  const [step2, setStep2] = useState(false);
  if (step2) {
    return (
      <Card title={tr("Two-step sign-in", "Verificación en dos pasos")}>
        <p class="muted">
          {tr(
            "Enter the 6-digit code of your authenticator app, or one of your recovery codes.",
            "Escribe el código de 6 dígitos de tu app de autenticación o uno de tus códigos de recuperación.",
          )}
        </p>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            props.run({ action: "login2fa", code }, () => setStep2(false));
          }}
        >
          <Field name="code" label={tr("Code", "Código")} value={code} set={setCode} auto="one-time-code" />
          <button type="submit" disabled={props.busy}>
            {tr("Continue", "Continuar")}
          </button>
        </form>
      </Card>
    );
  }
  return (
    <Card title={tr("Sign in", "Iniciar sesión")}>
      <form
        class="signin"
        onSubmit={(e) => {
          e.preventDefault();
          props.run({ action: "login", email, password: pw }, (r) => {
            if (r && r.twoFactor === true && typeof r.signedIn !== "boolean") setStep2(true);
            setPw("");
          });
        }}
      >
        <Field name="email" type="email" label={tr("Email", "Email")} value={email} set={setEmail} auto="username" />
        <Field name="password" label={tr("Password", "Contraseña")} type="password" value={pw} set={setPw} auto="current-password" />
        <button type="submit" disabled={props.busy}>
          {tr("Sign in", "Entrar")}
        </button>
      </form>
    </Card>
  );
}

function Register(props: { run: Run; busy: boolean }) {
  const [email, setEmail] = useState("");
  const [pw, setPw] = useState("");
  const [nick, setNick] = useState("");
  const [kind, setKind] = useState("nick");
  const problem = pw ? passwordProblem(pw) : "";
  return (
    <Card title={tr("Create an account", "Crear una cuenta")}>
      <p class="muted small">
        {tr(
          "Your password never leaves this device: your data is encrypted here before it is synced.",
          "Tu contraseña nunca sale de este dispositivo: tus datos se cifran aquí antes de sincronizarse.",
        )}
      </p>
      <form
        class="register"
        onSubmit={(e) => {
          e.preventDefault();
          props.run({ action: "register", email, password: pw, nick, nameKind: kind, lang: mailLang() }, () => setPw(""));
        }}
      >
        <Field name="email" type="email" label={tr("Email", "Email")} value={email} set={setEmail} auto="username" />
        <Field name="password" label={tr("Password", "Contraseña")} type="password" value={pw} set={setPw} auto="new-password" />
        {problem && <div class="warn small">{pwText(problem)}</div>}
        <label class="row">
          <span class="fl">{tr("Public name", "Nombre público")}</span>
          <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
            <option value="nick">{tr("Nickname", "Apodo")}</option>
            <option value="iracing">{tr("My iRacing name", "Mi nombre de iRacing")}</option>
          </select>
          {kind === "nick" && (
            <input name="nick" aria-label={tr("Nickname", "Apodo")} value={nick} maxLength={32} onInput={(e) => setNick((e.target as HTMLInputElement).value)} />
          )}
        </label>
        <button type="submit" disabled={props.busy}>
          {tr("Create account", "Crear cuenta")}
        </button>
      </form>
    </Card>
  );
}

function SyncCard(props: { st: AccountStatus; run: Run; busy: boolean }) {
  const { st, run, busy } = props;
  return (
    <Card title={tr("Sync", "Sincronización")} cls="sync">
      <p class="muted small">
        {tr(
          "Settings, programs, car profiles, setups, track book, races and notes of this profile, end-to-end encrypted.",
          "Ajustes, programas, perfiles de coche, setups, libro de pistas, carreras y notas de este perfil, cifrados de extremo a extremo.",
        )}
      </p>
      {st.conflict && (
        <div class="notice conflict">
          {tr(
            "This PC and your account both changed. Choose which data to keep:",
            "Este PC y tu cuenta cambiaron. Elige qué datos conservar:",
          )}
          <div class="row">
            <button disabled={busy} data-act="pull" onClick={() => run({ action: "pull" })}>
              {tr("Use the account's data", "Usar los datos de la cuenta")}
            </button>
            <button disabled={busy} data-act="push" onClick={() => run({ action: "push" })}>
              {tr("Keep this PC's data", "Conservar los datos de este PC")}
            </button>
          </div>
        </div>
      )}
      <div class="row">
        <button disabled={busy} data-act="sync" onClick={() => run({ action: "sync" })}>
          {tr("Sync now", "Sincronizar ahora")}
        </button>
        <span class="muted small synced">
          {st.lastSync
            ? tr("Last sync", "Última sincronización") + ": " + new Date(st.lastSync).toLocaleString()
            : tr("Not synced yet", "Aún sin sincronizar")}
        </span>
      </div>
      {st.error && <div class="bad small syncerr">{st.error}</div>}
      <label class="row">
        <input type="checkbox" name="autosync" checked={st.autoSync} disabled={busy} onChange={(e) => run({ action: "autosync", on: (e.target as HTMLInputElement).checked })} />
        {tr("Sync automatically every 5 minutes", "Sincronizar automáticamente cada 5 minutos")}
      </label>
      <label class="row">
        <input type="checkbox" name="laps" checked={st.lapsToAccount} disabled={busy} onChange={(e) => run({ action: "laps", on: (e.target as HTMLInputElement).checked })} />
        {tr("Upload my laps to my account", "Subir mis vueltas a mi cuenta")}
      </label>
    </Card>
  );
}

function NameCard(props: { st: AccountStatus; run: Run; busy: boolean }) {
  const [nick, setNick] = useState(props.st.nameKind === "nick" ? props.st.display : "");
  const [kind, setKind] = useState(props.st.nameKind || "nick");
  const [anon, setAnon] = useState(false);
  return (
    <Card title={tr("Public name", "Nombre público")}>
      <div class="muted small">
        {tr("Now", "Ahora")}: <b class="display">{props.st.display || "—"}</b>
      </div>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          props.run({ action: "name", nick, nameKind: kind, anon });
        }}
      >
        <label class="row">
          <select value={kind} aria-label={tr("Public name", "Nombre público")} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
            <option value="nick">{tr("Nickname", "Apodo")}</option>
            <option value="iracing">{tr("My iRacing name", "Mi nombre de iRacing")}</option>
          </select>
          {kind === "nick" && (
            <input name="nick" aria-label={tr("Nickname", "Apodo")} value={nick} maxLength={32} onInput={(e) => setNick((e.target as HTMLInputElement).value)} />
          )}
        </label>
        <label class="row">
          <input type="checkbox" checked={anon} onChange={(e) => setAnon((e.target as HTMLInputElement).checked)} />
          {tr("Share in the community without my name", "Compartir en la comunidad sin mi nombre")}
        </label>
        <button type="submit" disabled={props.busy}>
          {tr("Save", "Guardar")}
        </button>
      </form>
    </Card>
  );
}

function TwoFactorCard(props: { st: AccountStatus; run: Run; busy: boolean }) {
  const [pw, setPw] = useState("");
  const [code, setCode] = useState("");
  const [setup, setSetup] = useState<{ secret: string; url: string; qr: string } | null>(null);
  const [codes, setCodes] = useState<string[] | null>(null);
  const { st, run, busy } = props;
  return (
    <Card title={tr("Two-step sign-in", "Verificación en dos pasos")} cls="twofa">
      {codes && (
        <div class="notice recovery">
          {tr(
            "Keep these recovery codes somewhere safe; each one signs you in once without your phone:",
            "Guarda estos códigos de recuperación en un lugar seguro; cada uno sirve una vez sin tu móvil:",
          )}
          <ul class="codes">
            {codes.map((c) => (
              <li key={c}>
                <code>{c}</code>
              </li>
            ))}
          </ul>
        </div>
      )}
      {st.twoFactor ? (
        <>
          <p class="good small">
            {tr("On", "Activada")} · {tr("recovery codes left", "códigos de recuperación restantes")}: {st.recoveryLeft}
          </p>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              run({ action: "2fa-disable", password: pw, code }, () => {
                setPw("");
                setCode("");
                setCodes(null);
              });
            }}
          >
            <Field name="password" label={tr("Password", "Contraseña")} type="password" value={pw} set={setPw} auto="current-password" />
            <Field name="code" label={tr("Code", "Código")} value={code} set={setCode} auto="one-time-code" />
            <button type="submit" disabled={busy}>
              {tr("Turn off", "Desactivar")}
            </button>
          </form>
        </>
      ) : setup ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            run({ action: "2fa-enable", code }, (r) => {
              setCodes(Array.isArray(r?.codes) ? r.codes.map(String) : []);
              setSetup(null);
              setCode("");
            });
          }}
        >
          <p class="muted small">
            {tr("Scan this code with your authenticator app, then enter the code it shows.", "Escanea este código con tu app de autenticación y escribe el código que muestra.")}
          </p>
          <img class="qr" src={setup.qr} width={200} height={200} alt="QR" />
          <div class="small">
            <code class="secret">{setup.secret}</code>
          </div>
          <Field name="code" label={tr("Code", "Código")} value={code} set={setCode} auto="one-time-code" />
          <button type="submit" disabled={busy}>
            {tr("Turn on", "Activar")}
          </button>
        </form>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            run({ action: "2fa-setup", password: pw }, (r) => {
              if (r && typeof r.qr === "string") setSetup(r);
              setPw("");
            });
          }}
        >
          <p class="muted small">{tr("Off. Protect your account with a code from your phone.", "Desactivada. Protege tu cuenta con un código de tu móvil.")}</p>
          <Field name="password" label={tr("Password", "Contraseña")} type="password" value={pw} set={setPw} auto="current-password" />
          <button type="submit" disabled={busy}>
            {tr("Set up", "Configurar")}
          </button>
        </form>
      )}
    </Card>
  );
}

function PasswordCard(props: { run: Run; busy: boolean; setNote: (s: string) => void }) {
  const [pw, setPw] = useState("");
  const [npw, setNpw] = useState("");
  const problem = npw ? passwordProblem(npw) : "";
  return (
    <Card title={tr("Password", "Contraseña")}>
      <form
        class="password"
        onSubmit={(e) => {
          e.preventDefault();
          props.run({ action: "password", password: pw, newPassword: npw }, () => {
            setPw("");
            setNpw("");
            props.setNote(tr("Password changed", "Contraseña cambiada"));
          });
        }}
      >
        <Field name="password" label={tr("Current password", "Contraseña actual")} type="password" value={pw} set={setPw} auto="current-password" />
        <Field name="newPassword" label={tr("New password", "Nueva contraseña")} type="password" value={npw} set={setNpw} auto="new-password" />
        {problem && <div class="warn small">{pwText(problem)}</div>}
        <button type="submit" disabled={props.busy}>
          {tr("Change password", "Cambiar contraseña")}
        </button>
      </form>
    </Card>
  );
}

function SessionsCard(props: { run: Run; busy: boolean }) {
  const [list, setList] = useState<any[] | null>(null);
  const load = () =>
    accountAction({ action: "sessions" })
      .then((r) => setList(Array.isArray(r) ? r : Array.isArray(r?.sessions) ? r.sessions : []))
      .catch(() => setList([]));
  return (
    <Card title={tr("Signed-in devices", "Dispositivos con sesión")}>
      {list == null ? (
        <button onClick={load}>{tr("Show", "Mostrar")}</button>
      ) : list.length === 0 ? (
        <div class="muted">—</div>
      ) : (
        <table class="tbl">
          <tbody>
            {list.map((s) => (
              <tr key={String(s.id)}>
                <td class="name">
                  {String(s.device ?? s.name ?? s.id)}
                  {s.current ? " · " + tr("this PC", "este PC") : ""}
                </td>
                <td class="muted small">{s.lastSeen ? new Date(Number(s.lastSeen) || String(s.lastSeen)).toLocaleDateString() : ""}</td>
                <td>
                  {!s.current && (
                    <button disabled={props.busy} onClick={() => props.run({ action: "revoke", id: String(s.id) }, () => load())}>
                      {tr("Sign out", "Cerrar sesión")}
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}

function DangerCard(props: { run: Run; busy: boolean }) {
  const [pw, setPw] = useState("");
  const [open, setOpen] = useState(false);
  return (
    <Card title={tr("Account", "Cuenta")}>
      <div class="row">
        <button disabled={props.busy} data-act="logout" onClick={() => props.run({ action: "logout" })}>
          {tr("Sign out on this PC", "Cerrar sesión en este PC")}
        </button>
        <button class="bad" onClick={() => setOpen(!open)}>
          {tr("Delete account…", "Borrar cuenta…")}
        </button>
      </div>
      {open && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            props.run({ action: "delete", password: pw });
          }}
        >
          <p class="warn small">
            {tr("This deletes your account, your synced data and your stored laps on the server.", "Esto borra tu cuenta, tus datos sincronizados y tus vueltas guardadas en el servidor.")}
          </p>
          <Field name="password" label={tr("Password", "Contraseña")} type="password" value={pw} set={setPw} auto="current-password" />
          <button type="submit" class="bad" disabled={props.busy}>
            {tr("Delete for good", "Borrar definitivamente")}
          </button>
        </form>
      )}
    </Card>
  );
}

export function MeView() {
  const { st, busy, err, note, setNote, run } = useAccount();
  if (app.REMOTE) return <div class="muted">{tr("Not available in the engineer view", "No disponible en la vista del ingeniero")}</div>;
  if (!st) return <div class="muted">{err || "…"}</div>;
  const msg = (
    <>
      {err && <div class="notice bad" role="alert">{err}</div>}
      {note && <div class="notice good">{note}</div>}
    </>
  );
  if (!st.ready) {
    return (
      <div class="cards">
        <Card title={tr("Vantor account", "Cuenta de Vantor")}>
          <p class="muted">{t("l.noServerSetUp")}</p>
          <a class="btnlink server-link" href="#community">
            {t("l.setServerAddress")}
          </a>
        </Card>
      </div>
    );
  }
  if (!st.signedIn) {
    // Signed out by the server (the session expired or was ended from another device): say so above the
    // sign-in form.
    const ended = !err && st.error ? (
      <div class="notice bad" role="alert">
        {st.error === "sign in again"
          ? tr("Your Vantor session on this PC has ended: sign in again.", "Tu sesión de Vantor en este PC ha terminado: vuelve a iniciar sesión.")
          : st.error}
      </div>
    ) : null;
    return (
      <div class="me">
        {msg}
        {ended}
        <div class="cards">
          <SignIn run={run} busy={busy} />
          <Register run={run} busy={busy} />
        </div>
      </div>
    );
  }
  return (
    <div class="me">
      {msg}
      <div class="cards">
        <Card title={tr("Vantor account", "Cuenta de Vantor")} cls="who">
          <div class="big email">{st.email}</div>
          <div class="row small">
            {st.admin && <span class="badge">{tr("administrator", "administrador")}</span>}
            {st.verified ? (
              <span class="good">{tr("email confirmed", "email confirmado")}</span>
            ) : (
              <>
                <span class="warn">{tr("email not confirmed", "email sin confirmar")}</span>
                {st.mail && (
                  <button disabled={busy} onClick={() => run({ action: "verify", lang: mailLang() }, () => setNote(tr("Confirmation mail sent", "Email de confirmación enviado")))}>
                    {tr("Send the mail again", "Reenviar el email")}
                  </button>
                )}
              </>
            )}
          </div>
        </Card>
        <SyncCard st={st} run={run} busy={busy} />
        <NameCard st={st} run={run} busy={busy} />
        <TwoFactorCard st={st} run={run} busy={busy} />
        <PasswordCard run={run} busy={busy} setNote={setNote} />
        <SessionsCard run={run} busy={busy} />
        <DangerCard run={run} busy={busy} />
      </div>
    </div>
  );
}
