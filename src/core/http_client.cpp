#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/options.h"

namespace vt {

namespace {

std::once_flag gCurlInit;

struct bodySink {
  std::string* out;
  const ClientRequest* req;
  size_t got = 0;
  bool tooLarge = false;
  bool storeFailed = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  size_t len = size * n;
  if (sink->req->maxBody != 0 && sink->got + len > sink->req->maxBody) {
    if (sink->req->dropExcess) {
      // Keep the first maxBody bytes and read the rest away.
      size_t keep = sink->req->maxBody - std::min(sink->req->maxBody, sink->got);
      sink->got += len;
      if (keep == 0) return len;
      if (sink->req->onBody) {
        if (!sink->req->onBody(std::string_view(data, keep))) {
          sink->storeFailed = true;
          return 0;
        }
        return len;
      }
      sink->out->append(data, keep);
      return len;
    }
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->got += len;
  if (sink->req->onBody) {
    if (!sink->req->onBody(std::string_view(data, len))) {
      sink->storeFailed = true;
      return 0;
    }
    return len;
  }
  sink->out->append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* headers = static_cast<Headers*>(user);
  // A new status line starts the headers of the next reply (after a redirect or a 100 Continue).
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel->load() ? 1 : 0;
}

}  // namespace

std::string ClientResponse::header(std::string_view name) const {
  for (auto& [k, v] : headers) {
    if (equalsFold(k, name)) return v;
  }
  return {};
}

ClientResponse httpDo(const ClientRequest& req) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ClientResponse out;
  if (req.cancel && req.cancel->load()) {
    out.error = "cancelled";
    return out;
  }
  CURL* c = curl_easy_init();
  if (!c) {
    out.error = "could not start a request";
    return out;
  }
  curl_slist* hdrs = nullptr;
  bool ownAgent = false;
  for (auto& [k, v] : req.headers) {
    ownAgent = ownAgent || equalsFold(k, "User-Agent");
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  // Every request names the program (some services, Discord among them, refuse requests without one);
  // a caller's own User-Agent header takes precedence.
  if (!ownAgent) curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  bodySink sink{&out.body, &req};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (req.minTLS12) curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Servers' certificates are checked against the system's own store where the TLS library has none of
  // its own (OpenSSL on Windows); elsewhere the option changes nothing.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.maxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (req.acceptGzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  if (req.cancel) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(req.cancel));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (sink.tooLarge) {
      out.error = "reply too large";
    } else if (sink.storeFailed) {
      out.error = "could not store the reply";
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      out.error = "cancelled";
    } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
      out.error = "too many redirects";
    } else {
      out.error = curl_easy_strerror(rc);
    }
    out.status = 0;
  } else {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    out.status = static_cast<int>(code);
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return out;
}

const std::string& userAgent() {
  static const std::string agent = std::string("Vantor/") + kVersion;
  return agent;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

}  // namespace vt
