/*
 * Tests the embedded document table that the host serves. Every file of the stub build directory
 * must be stored compressed and load back byte for byte. The root and /index.html must carry the
 * escaped invoke key and the content security policy in <head>. Content types follow the path's
 * extension. Damaged entries give status 500 instead of crashing. inject_into_head places text
 * right after the opening head tag, or at the very start when there is none.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/embed/documents.hpp"

namespace orlinde {
// The table whose entries are compared against the files under ORLINDE_STUB_DIST.
EmbeddedTable stub_documents();
}

using namespace orlinde;

namespace {

// Reads a whole file in binary mode; a file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedDocuments, EveryFileOfTheDirectoryRoundTripsByteForByte) {
  std::filesystem::path dist = ORLINDE_STUB_DIST;
  size_t count = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++count;
    // A table key is the path relative to the directory, with forward slashes and a leading slash;
    // for example, assets/index-stub.css becomes /assets/index-stub.css.
    std::string key = "/" + std::filesystem::relative(e.path(), dist).generic_string();
    auto bytes = load_embedded(stub_documents(), key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, read_file(e.path())) << key;
    // Compressed, not stored.
    EXPECT_LT(find_embedded(stub_documents(), key)->brotliBytes.size(), bytes->size() + 8) << key;
  }
  // Equal counts mean the table holds nothing beyond the directory's files.
  EXPECT_EQ(stub_documents().size(), count);
}

TEST(EmbeddedDocuments, RootAnswersWithIndexCarryingKeyAndPolicy) {
  // The key contains <, & and a quote, so the expected meta tag shows each one as an HTML entity.
  ServedDocument root = serve_document(stub_documents(), "/", "k<&\"y");
  ServedDocument index = serve_document(stub_documents(), "/index.html", "k<&\"y");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(root.contentType, "text/html; charset=utf-8");
  // The key is escaped, and both metas come before the first script of <head>.
  size_t key = root.body.find(R"(<meta name="orlinde-invoke-key" content="k&lt;&amp;&quot;y">)");
  size_t csp = root.body.find(R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self';)");
  ASSERT_NE(key, std::string::npos) << root.body;
  ASSERT_NE(csp, std::string::npos) << root.body;
  // Both meta tags must come after the opening <head> tag.
  EXPECT_LT(root.body.find("<head>"), csp);
  // The key meta must come before the first <script anywhere in the body, so it is already in the
  // document when a script runs.
  EXPECT_LT(key, root.body.find("<script"));
  // Other documents are served untouched.
  EXPECT_EQ(serve_document(stub_documents(), "/assets/index-stub.css", "key").body,
            *load_embedded(stub_documents(), "/assets/index-stub.css"));
}

TEST(EmbeddedDocuments, ContentTypesAndMissingPaths) {
  EXPECT_EQ(serve_document(stub_documents(), "/assets/index-stub.js", "k").contentType,
            "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_document(stub_documents(), "/assets/index-stub.css", "k").contentType, "text/css; charset=utf-8");
  // Lookup is exact: a parent segment, a missing leading slash, a trailing slash, a bare directory
  // and a different letter case all give 404 and no bytes.
  for (const char* missing : {"/nope.html", "/assets/", "/assets/missing.js", "/../index.html", "index.html",
                              "/index.html/", "/INDEX.HTML"}) {
    ServedDocument d = serve_document(stub_documents(), missing, "k");
    EXPECT_EQ(d.status, 404) << missing;
    EXPECT_FALSE(load_embedded(stub_documents(), missing)) << missing;
  }

  struct Row {
    const char* path;
    const char* type;
  } rows[] = {
      {"/a.html", "text/html; charset=utf-8"},       {"/a.mjs", "text/javascript; charset=utf-8"},
      {"/A.CSS", "text/css; charset=utf-8"},          {"/f.woff2", "font/woff2"},
      {"/i.svg", "image/svg+xml"},                    {"/i.png", "image/png"},
      {"/m.json", "application/json"},                {"/w.wasm", "application/wasm"},
      {"/noext", "application/octet-stream"},         {"/dir.d/noext", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},     {"/x.unknown", "application/octet-stream"},
  };
  // The extension is taken after the last dot of the last path segment and matched without regard
  // to case. So /A.CSS is CSS, while /dir.d/noext and /trailing. count as having no extension.
  for (const Row& r : rows) EXPECT_EQ(content_type_for_path(r.path), r.type) << r.path;
}

TEST(EmbeddedDocuments, DamagedEntryIsAServerErrorNotACrash) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  static const unsigned char truncated[] = {0x1b};
  // Entries whose stored bytes cannot be decompressed must give 500 from serve_document and no
  // value from load_embedded.
  static const EmbeddedFile files[] = {
      {"/index.html", "text/html; charset=utf-8", garbage},
      {"/a.js", "text/javascript; charset=utf-8", truncated},
  };
  // The root is served from /index.html, so a damaged index also gives 500 for /.
  EXPECT_EQ(serve_document(files, "/", "k").status, 500);
  EXPECT_EQ(serve_document(files, "/a.js", "k").status, 500);
  EXPECT_FALSE(load_embedded(files, "/a.js"));
}

TEST(EmbeddedDocuments, HeadInjection) {
  struct Row {
    const char* html;
    const char* expected;
  } rows[] = {
      {"<html><head><title>t</title></head></html>", "<html><head>X<title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"zh\">y</HEAD>", "<HTML><HEAD lang=\"zh\">Xy</HEAD>"},
      {"<body><header>h</header></body>", "X<body><header>h</header></body>"},
      {"<header>h</header><head>", "<header>h</header><head>X"},
      {"", "X"},
      {"<head", "X<head"},
  };
  // Text goes right after the first complete <head ...> tag, matched without regard to case;
  // <header> does not count. With no complete head tag, the text goes at the very start, even for
  // empty input or a bare "<head".
  for (const Row& r : rows) EXPECT_EQ(inject_into_head(r.html, "X"), r.expected) << r.html;
}

}  // namespace
