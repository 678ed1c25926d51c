// Start page: asks the local server who it is and shows its status.
const app = document.getElementById("app")!;
app.textContent = "Vantor";
fetch("/api/info")
  .then((r) => r.json())
  .then((info: { version?: string; status?: { connected?: boolean } }) => {
    const p = document.createElement("p");
    p.textContent = `Vantor ${info.version ?? ""} · ${info.status?.connected ? "connected" : "waiting for the simulation"}`;
    app.appendChild(p);
  })
  .catch(() => {});
