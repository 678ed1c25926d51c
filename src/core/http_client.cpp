#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace vt {

namespace {

std::once_flag gCurlInit;

struct bodySink {
  std::string* out;
  size_t max;
  bool dropExcess;  // keep the first `max` bytes and read the rest away instead of failing
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  if (sink->max != 0 && sink->out->size() + size * n > sink->max) {
    if (sink->dropExcess) {
      sink->out->append(data, sink->max - std::min(sink->max, sink->out->size()));
      return size * n;
    }
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  sink->out->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    static_cast<Headers*>(user)->emplace_back(std::string(line.substr(0, colon)), std::string(v));
  }
  return size * n;
}

}  // namespace

ClientResponse httpDo(const ClientRequest& req) {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ClientResponse out;
  CURL* c = curl_easy_init();
  if (!c) {
    out.error = "could not start a request";
    return out;
  }
  curl_slist* hdrs = nullptr;
  for (auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  bodySink sink{&out.body, req.maxBody, req.dropExcess};
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (req.minTLS12) curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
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
    out.error = sink.tooLarge ? "reply too large" : curl_easy_strerror(rc);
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

}  // namespace vt
