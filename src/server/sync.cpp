// The encrypted sync store: one sealed blob per account with a version that rises by one on every write.
// The server keeps the blob as it came; it cannot open it.
#include "server/crypto.h"
#include "server/server.h"

namespace vt::srv {

namespace {

constexpr size_t kMaxBlob = 8388608;  // characters of the sealed text
constexpr uint64_t kSyncBody = kMaxBlob + 64 * 1024;

}  // namespace

void registerSyncRoutes(Router& r, Server& s) {
  addRoute(r, s, "/account/sync/meta", [&s](const HttpRequest& req, HttpResponse& res) {
    needMethod(req, {"GET"});
    caller who = needSession(s, req);
    Lease c = s.db->acquire();
    Rows row = c->query("SELECT version, LENGTH(blob), updated FROM sync_blobs WHERE account = ?", {who.account});
    if (row.empty()) {
      writeJSON(res, json{{"version", 0}, {"size", 0}, {"updated", nullptr}});
      return;
    }
    writeJSON(res, json{{"version", row.num(0, 0)}, {"size", row.num(0, 1)}, {"updated", row.num(0, 2)}});
  });

  addRoute(
      r, s, "/account/sync",
      [&s](const HttpRequest& req, HttpResponse& res) {
        needMethod(req, {"GET", "PUT"});
        caller who = needSession(s, req);
        if (req.method == "GET") {
          Lease c = s.db->acquire();
          Rows row = c->query("SELECT version, blob, updated FROM sync_blobs WHERE account = ?", {who.account});
          if (row.empty()) {
            writeJSON(res, json{{"version", 0}, {"blob", ""}, {"updated", nullptr}});
          } else {
            writeJSON(res, json{{"version", row.num(0, 0)}, {"blob", row.text(0, 1)}, {"updated", row.num(0, 2)}});
          }
          return;
        }
        json o = bodyObject(req);
        auto it = o.find("blob");
        if (it == o.end() || !it->is_string()) fail(400, "blob must be a text");
        const std::string& blob = it->get_ref<const std::string&>();
        if (blob.size() > kMaxBlob) fail(413, "your data is too large to sync (over 8 MB): delete old races first");
        if (blob.empty() || !isBase64(blob)) fail(400, "blob must be sealed data (Base64)");
        int64_t base = intField(o, "base", 0, true);
        if (base < 0) fail(400, "base must not be negative");
        bool force = boolField(o, "force", false);
        int64_t now = s.now();
        Lease c = s.db->acquire();
        Rows out;
        if (force) {
          out = c->query(
              "INSERT INTO sync_blobs (account, version, blob, updated) VALUES (?, 1, ?, ?) "
              "ON CONFLICT (account) DO UPDATE SET version = sync_blobs.version + 1, blob = excluded.blob, "
              "updated = excluded.updated RETURNING version",
              {who.account, blob, now});
        } else if (base == 0) {
          out = c->query(
              "INSERT INTO sync_blobs (account, version, blob, updated) VALUES (?, 1, ?, ?) "
              "ON CONFLICT (account) DO NOTHING RETURNING version",
              {who.account, blob, now});
        } else {
          // Only a writer who saw the newest version may replace it.
          out = c->query(
              "UPDATE sync_blobs SET version = version + 1, blob = ?, updated = ? WHERE account = ? AND version = ? "
              "RETURNING version",
              {blob, now, who.account, base});
        }
        if (out.empty()) fail(409, "conflict: your account holds newer data than this device");
        writeJSON(res, json{{"version", out.num(0, 0)}});
      },
      kSyncBody, [&s](const HttpRequest& req) {
        needMethod(req, {"PUT"});
        needSession(s, req);
      });
}

}  // namespace vt::srv
