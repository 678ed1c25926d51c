#pragma once
// The news feed: iRacing's RSS feed, fetched on demand and kept for half an hour, turned into short
// plain-text entries with a link, a date, tags and a picture. The XML is read without any document type
// processing: entity declarations are never expanded.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/router.h"

namespace vt {

struct newsItem {
  std::string Title;
  std::string Link;
  int64_t Date = 0;  // milliseconds since 1970 UTC; 0 when unreadable
  std::string Summary;
  std::string Image;
  std::vector<std::string> Tags;
};

void to_json(nlohmann::json& j, const newsItem& n);

// The feed's reply is read up to this size.
inline constexpr size_t kMaxFeed = 4u << 20;

// Parses an RSS document; error "the news feed could not be read" when it is no such document.
std::vector<newsItem> parseNews(std::string_view bytes, std::string* err);

struct newsResult {
  std::vector<newsItem> items;
  std::string error;
};
// The cached list when it is younger than 30 minutes (unless `refresh`), else a fresh fetch; a failed
// fetch answers the older list when there is one.
newsResult fetchNews(bool refresh);

// The site name shown as the source of the news (the feed address's host without "www.").
std::string newsSource();

// /api/news.
void registerNewsRoutes(Router& r);

namespace news {

// Tags removed, character references decoded, blanks joined; longer than `max` code points: cut and "…".
std::string plain(std::string_view html, size_t max);
// Decodes HTML character references (named, decimal and hexadecimal).
std::string decodeEntities(std::string_view s);
// An RSS date in any RFC 822 form (day of the week and seconds optional, two- or four-digit year, a
// numeric zone or a zone name) in milliseconds since 1970 UTC; 0 when unreadable.
int64_t parseDate(std::string_view s);
// The address of the first picture tag (`<img … src="…"`), or "".
std::string firstPicture(std::string_view html);

// Tests: forget the cache.
void resetCache();

}  // namespace news

}  // namespace vt
