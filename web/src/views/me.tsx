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
    ? tr("Use at least 10 characters for the password", "Usa al menos 10 caracteres en la contraseña", "Verwende für das Passwort mindestens 10 Zeichen", "Use pelo menos 10 caracteres na senha")
    : p === "long"
      ? tr("Password too long", "Contraseña demasiado larga", "Passwort zu lang", "Senha longa demais")
      : "";

function SignIn(props: { run: Run; busy: boolean }) {
  const [email, setEmail] = useState("");
  const [pw, setPw] = useState("");
  const [code, setCode] = useState("");
  const [step2, setStep2] = useState(false);
  if (step2) {
    return (
      <Card title={tr("Two-step sign-in", "Verificación en dos pasos", "Anmeldung in zwei Schritten", "Login em duas etapas")}>
        <p class="muted">
          {tr(
            "Enter the 6-digit code of your authenticator app, or one of your recovery codes.",
            "Escribe el código de 6 dígitos de tu app de autenticación o uno de tus códigos de recuperación.", "Gib den 6-stelligen Code deiner Authenticator-App oder einen deiner Wiederherstellungscodes ein.", "Digite o código de 6 dígitos do seu app autenticador ou um dos seus códigos de recuperação.",
          )}
        </p>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            props.run({ action: "login2fa", code }, () => setStep2(false));
          }}
        >
          <Field name="code" label={tr("Code", "Código", "Code", "Código")} value={code} set={setCode} auto="one-time-code" />
          <button type="submit" disabled={props.busy}>
            {tr("Continue", "Continuar", "Weiter", "Continuar")}
          </button>
        </form>
      </Card>
    );
  }
  return (
    <Card title={tr("Sign in", "Iniciar sesión", "Anmelden", "Entrar")}>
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
        <Field name="email" type="email" label={tr("Email", "Email", "E-Mail", "E-mail")} value={email} set={setEmail} auto="username" />
        <Field name="password" label={tr("Password", "Contraseña", "Passwort", "Senha")} type="password" value={pw} set={setPw} auto="current-password" />
        <button type="submit" disabled={props.busy}>
          {tr("Sign in", "Entrar", "Anmelden", "Entrar")}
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
    <Card title={tr("Create an account", "Crear una cuenta", "Konto erstellen", "Criar uma conta")}>
      <p class="muted small">
        {tr(
          "Your password never leaves this device: your data is encrypted here before it is synced.",
          "Tu contraseña nunca sale de este dispositivo: tus datos se cifran aquí antes de sincronizarse.", "Dein Passwort verlässt dieses Gerät nie: Deine Daten werden hier verschlüsselt, bevor sie synchronisiert werden.", "Sua senha nunca sai deste dispositivo: seus dados são criptografados aqui antes de serem sincronizados.",
        )}
      </p>
      <form
        class="register"
        onSubmit={(e) => {
          e.preventDefault();
          props.run({ action: "register", email, password: pw, nick, nameKind: kind, lang: mailLang() }, () => setPw(""));
        }}
      >
        <Field name="email" type="email" label={tr("Email", "Email", "E-Mail", "E-mail")} value={email} set={setEmail} auto="username" />
        <Field name="password" label={tr("Password", "Contraseña", "Passwort", "Senha")} type="password" value={pw} set={setPw} auto="new-password" />
        {problem && <div class="warn small">{pwText(problem)}</div>}
        <label class="row">
          <span class="fl">{tr("Public name", "Nombre público", "Öffentlicher Name", "Nome público")}</span>
          <select value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
            <option value="nick">{tr("Nickname", "Apodo", "Spitzname", "Apelido")}</option>
            <option value="iracing">{tr("My iRacing name", "Mi nombre de iRacing", "Mein iRacing-Name", "Meu nome no iRacing")}</option>
          </select>
          {kind === "nick" && (
            <input name="nick" aria-label={tr("Nickname", "Apodo", "Spitzname", "Apelido")} value={nick} maxLength={32} onInput={(e) => setNick((e.target as HTMLInputElement).value)} />
          )}
        </label>
        <button type="submit" disabled={props.busy}>
          {tr("Create account", "Crear cuenta", "Konto erstellen", "Criar conta")}
        </button>
      </form>
    </Card>
  );
}

function SyncCard(props: { st: AccountStatus; run: Run; busy: boolean }) {
  const { st, run, busy } = props;
  return (
    <Card title={tr("Sync", "Sincronización", "Synchronisierung", "Sincronização")} cls="sync">
      <p class="muted small">
        {tr(
          "Settings, programs, car profiles, setups, track book, races and notes of this profile, end-to-end encrypted.",
          "Ajustes, programas, perfiles de coche, setups, libro de pistas, carreras y notas de este perfil, cifrados de extremo a extremo.", "Einstellungen, Programme, Fahrzeugprofile, Setups, Streckenbuch, Rennen und Notizen dieses Profils, Ende-zu-Ende-verschlüsselt.", "Ajustes, programas, perfis de carro, setups, caderno de pistas, corridas e notas deste perfil, com criptografia de ponta a ponta.",
        )}
      </p>
      {st.conflict && (
        <div class="notice conflict">
          {tr(
            "This PC and your account both changed. Choose which data to keep:",
            "Este PC y tu cuenta cambiaron. Elige qué datos conservar:", "Dieser PC und dein Konto haben sich beide geändert. Wähle, welche Daten bleiben:", "Este PC e sua conta mudaram. Escolha quais dados manter:",
          )}
          <div class="row">
            <button disabled={busy} data-act="pull" onClick={() => run({ action: "pull" })}>
              {tr("Use the account's data", "Usar los datos de la cuenta", "Die Daten des Kontos verwenden", "Usar os dados da conta")}
            </button>
            <button disabled={busy} data-act="push" onClick={() => run({ action: "push" })}>
              {tr("Keep this PC's data", "Conservar los datos de este PC", "Die Daten dieses PCs behalten", "Manter os dados deste PC")}
            </button>
          </div>
        </div>
      )}
      <div class="row">
        <button disabled={busy} data-act="sync" onClick={() => run({ action: "sync" })}>
          {tr("Sync now", "Sincronizar ahora", "Jetzt synchronisieren", "Sincronizar agora")}
        </button>
        <span class="muted small synced">
          {st.lastSync
            ? tr("Last sync", "Última sincronización", "Letzte Synchronisierung", "Última sincronização") + ": " + new Date(st.lastSync).toLocaleString()
            : tr("Not synced yet", "Aún sin sincronizar", "Noch nicht synchronisiert", "Ainda não sincronizado")}
        </span>
      </div>
      {st.error && <div class="bad small syncerr">{st.error}</div>}
      <label class="row">
        <input type="checkbox" name="autosync" checked={st.autoSync} disabled={busy} onChange={(e) => run({ action: "autosync", on: (e.target as HTMLInputElement).checked })} />
        {tr("Sync automatically every 5 minutes", "Sincronizar automáticamente cada 5 minutos", "Alle 5 Minuten automatisch synchronisieren", "Sincronizar automaticamente a cada 5 minutos")}
      </label>
      <label class="row">
        <input type="checkbox" name="laps" checked={st.lapsToAccount} disabled={busy} onChange={(e) => run({ action: "laps", on: (e.target as HTMLInputElement).checked })} />
        {tr("Upload my laps to my account", "Subir mis vueltas a mi cuenta", "Meine Runden in mein Konto hochladen", "Enviar minhas voltas para minha conta")}
      </label>
    </Card>
  );
}

function NameCard(props: { st: AccountStatus; run: Run; busy: boolean }) {
  const [nick, setNick] = useState(props.st.nameKind === "nick" ? props.st.display : "");
  const [kind, setKind] = useState(props.st.nameKind || "nick");
  const [anon, setAnon] = useState(false);
  return (
    <Card title={tr("Public name", "Nombre público", "Öffentlicher Name", "Nome público")}>
      <div class="muted small">
        {tr("Now", "Ahora", "Jetzt", "Agora")}: <b class="display">{props.st.display || "—"}</b>
      </div>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          props.run({ action: "name", nick, nameKind: kind, anon });
        }}
      >
        <label class="row">
          <select value={kind} aria-label={tr("Public name", "Nombre público", "Öffentlicher Name", "Nome público")} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
            <option value="nick">{tr("Nickname", "Apodo", "Spitzname", "Apelido")}</option>
            <option value="iracing">{tr("My iRacing name", "Mi nombre de iRacing", "Mein iRacing-Name", "Meu nome no iRacing")}</option>
          </select>
          {kind === "nick" && (
            <input name="nick" aria-label={tr("Nickname", "Apodo", "Spitzname", "Apelido")} value={nick} maxLength={32} onInput={(e) => setNick((e.target as HTMLInputElement).value)} />
          )}
        </label>
        <label class="row">
          <input type="checkbox" checked={anon} onChange={(e) => setAnon((e.target as HTMLInputElement).checked)} />
          {tr("Share in the community without my name", "Compartir en la comunidad sin mi nombre", "In der Community ohne meinen Namen teilen", "Compartilhar na comunidade sem meu nome")}
        </label>
        <button type="submit" disabled={props.busy}>
          {tr("Save", "Guardar", "Speichern", "Salvar")}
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
    <Card title={tr("Two-step sign-in", "Verificación en dos pasos", "Anmeldung in zwei Schritten", "Login em duas etapas")} cls="twofa">
      {codes && (
        <div class="notice recovery">
          {tr(
            "Keep these recovery codes somewhere safe; each one signs you in once without your phone:",
            "Guarda estos códigos de recuperación en un lugar seguro; cada uno sirve una vez sin tu móvil:", "Bewahre diese Wiederherstellungscodes sicher auf; jeder meldet dich einmal ohne dein Handy an:", "Guarde estes códigos de recuperação em local seguro; cada um faz login uma vez sem o seu celular:",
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
            {tr("On", "Activada", "An", "Ativado")} · {tr("recovery codes left", "códigos de recuperación restantes", "Wiederherstellungscodes übrig", "códigos de recuperação restantes")}: {st.recoveryLeft}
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
            <Field name="password" label={tr("Password", "Contraseña", "Passwort", "Senha")} type="password" value={pw} set={setPw} auto="current-password" />
            <Field name="code" label={tr("Code", "Código", "Code", "Código")} value={code} set={setCode} auto="one-time-code" />
            <button type="submit" disabled={busy}>
              {tr("Turn off", "Desactivar", "Ausschalten", "Desativar")}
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
            {tr("Scan this code with your authenticator app, then enter the code it shows.", "Escanea este código con tu app de autenticación y escribe el código que muestra.", "Scanne diesen Code mit deiner Authenticator-App und gib dann den angezeigten Code ein.", "Leia este código com seu app autenticador e digite o código que ele mostrar.")}
          </p>
          <img class="qr" src={setup.qr} width={200} height={200} alt="QR" />
          <div class="small">
            <code class="secret">{setup.secret}</code>
          </div>
          <Field name="code" label={tr("Code", "Código", "Code", "Código")} value={code} set={setCode} auto="one-time-code" />
          <button type="submit" disabled={busy}>
            {tr("Turn on", "Activar", "Einschalten", "Ativar")}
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
          <p class="muted small">{tr("Off. Protect your account with a code from your phone.", "Desactivada. Protege tu cuenta con un código de tu móvil.", "Aus. Schütze dein Konto mit einem Code von deinem Handy.", "Desativado. Proteja sua conta com um código do seu celular.")}</p>
          <Field name="password" label={tr("Password", "Contraseña", "Passwort", "Senha")} type="password" value={pw} set={setPw} auto="current-password" />
          <button type="submit" disabled={busy}>
            {tr("Set up", "Configurar", "Einrichten", "Configurar")}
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
    <Card title={tr("Password", "Contraseña", "Passwort", "Senha")}>
      <form
        class="password"
        onSubmit={(e) => {
          e.preventDefault();
          props.run({ action: "password", password: pw, newPassword: npw }, () => {
            setPw("");
            setNpw("");
            props.setNote(tr("Password changed", "Contraseña cambiada", "Passwort geändert", "Senha alterada"));
          });
        }}
      >
        <Field name="password" label={tr("Current password", "Contraseña actual", "Aktuelles Passwort", "Senha atual")} type="password" value={pw} set={setPw} auto="current-password" />
        <Field name="newPassword" label={tr("New password", "Nueva contraseña", "Neues Passwort", "Nova senha")} type="password" value={npw} set={setNpw} auto="new-password" />
        {problem && <div class="warn small">{pwText(problem)}</div>}
        <button type="submit" disabled={props.busy}>
          {tr("Change password", "Cambiar contraseña", "Passwort ändern", "Alterar senha")}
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
    <Card title={tr("Signed-in devices", "Dispositivos con sesión", "Angemeldete Geräte", "Dispositivos conectados")}>
      {list == null ? (
        <button onClick={load}>{tr("Show", "Mostrar", "Anzeigen", "Mostrar")}</button>
      ) : list.length === 0 ? (
        <div class="muted">—</div>
      ) : (
        <table class="tbl">
          <tbody>
            {list.map((s) => (
              <tr key={String(s.id)}>
                <td class="name">
                  {String(s.device ?? s.name ?? s.id)}
                  {s.current ? " · " + tr("this PC", "este PC", "dieser PC", "este PC") : ""}
                </td>
                <td class="muted small">{s.lastSeen ? new Date(Number(s.lastSeen) || String(s.lastSeen)).toLocaleDateString() : ""}</td>
                <td>
                  {!s.current && (
                    <button disabled={props.busy} onClick={() => props.run({ action: "revoke", id: String(s.id) }, () => load())}>
                      {tr("Sign out", "Cerrar sesión", "Abmelden", "Sair")}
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
    <Card title={tr("Account", "Cuenta", "Konto", "Conta")}>
      <div class="row">
        <button disabled={props.busy} data-act="logout" onClick={() => props.run({ action: "logout" })}>
          {tr("Sign out on this PC", "Cerrar sesión en este PC", "Auf diesem PC abmelden", "Sair neste PC")}
        </button>
        <button class="bad" onClick={() => setOpen(!open)}>
          {tr("Delete account…", "Borrar cuenta…", "Konto löschen…", "Excluir conta…")}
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
            {tr("This deletes your account, your synced data and your stored laps on the server.", "Esto borra tu cuenta, tus datos sincronizados y tus vueltas guardadas en el servidor.", "Damit werden dein Konto, deine synchronisierten Daten und deine gespeicherten Runden auf dem Server gelöscht.", "Isto exclui sua conta, seus dados sincronizados e suas voltas guardadas no servidor.")}
          </p>
          <Field name="password" label={tr("Password", "Contraseña", "Passwort", "Senha")} type="password" value={pw} set={setPw} auto="current-password" />
          <button type="submit" class="bad" disabled={props.busy}>
            {tr("Delete for good", "Borrar definitivamente", "Endgültig löschen", "Excluir de vez")}
          </button>
        </form>
      )}
    </Card>
  );
}

export function MeView() {
  const { st, busy, err, note, setNote, run } = useAccount();
  if (app.REMOTE) return <div class="muted">{tr("Not available in the engineer view", "No disponible en la vista del ingeniero", "In der Ansicht des Renningenieurs nicht verfügbar", "Não disponível na visão do engenheiro")}</div>;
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
        <Card title={tr("Vantor account", "Cuenta de Vantor", "Vantor-Konto", "Conta Vantor")}>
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
          ? tr("Your Vantor session on this PC has ended: sign in again.", "Tu sesión de Vantor en este PC ha terminado: vuelve a iniciar sesión.", "Deine Vantor-Sitzung auf diesem PC ist abgelaufen: Melde dich erneut an.", "Sua sessão do Vantor neste PC terminou: entre novamente.")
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
        <Card title={tr("Vantor account", "Cuenta de Vantor", "Vantor-Konto", "Conta Vantor")} cls="who">
          <div class="big email">{st.email}</div>
          <div class="row small">
            {st.admin && <span class="badge">{tr("administrator", "administrador", "Administrator", "administrador")}</span>}
            {st.verified ? (
              <span class="good">{tr("email confirmed", "email confirmado", "E-Mail bestätigt", "e-mail confirmado")}</span>
            ) : (
              <>
                <span class="warn">{tr("email not confirmed", "email sin confirmar", "E-Mail nicht bestätigt", "e-mail não confirmado")}</span>
                {st.mail && (
                  <button disabled={busy} onClick={() => run({ action: "verify", lang: mailLang() }, () => setNote(tr("Confirmation mail sent", "Email de confirmación enviado", "Bestätigungsmail gesendet", "E-mail de confirmação enviado")))}>
                    {tr("Send the mail again", "Reenviar el email", "Mail erneut senden", "Enviar o e-mail de novo")}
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
