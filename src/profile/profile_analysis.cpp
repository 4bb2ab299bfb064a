/*
 * Turns a list of scanned files (each with its path, extension and, for some, a text sample), plus
 * the tool folders the walk saw, into a UserProfile. analyze_files first counts extensions into
 * the 20 largest file-type counts and per-category totals. gather then collects folder names, file
 * names and the joined, lower-cased samples into one Evidence value, which the weighted industry
 * rules and the tool tests read. Fixed thresholds on those category totals, together with the
 * best-scoring industry, then choose the industry, role, stack, problems and recommendations. The
 * file also supplies the small lookup tables the scanner uses, such as which folders to skip,
 * which extensions to sample and each extension's category.
 */
#include "profile/profile_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "knowledge/vault.hpp"

namespace orlinde {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Only ASCII letters, digits and '_' count, so a byte of a multi-byte UTF-8 character next to an
// English keyword still counts as a word boundary.
bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An English keyword counts as a word of its own: "power" is not found in
// "PowerPoint" or "powerful". A keyword in another script (Chinese has no
// spaces between words) is found anywhere.
bool contains_keyword(std::string_view text, std::string_view keyword) {
  // Non-ASCII keywords take a plain substring search, with no boundary test.
  if (keyword.empty() || !is_ascii_text(keyword)) return contains(text, keyword);
  // A side is only tested when the keyword's own end character there is a word character. For
  // example, "power" in "powerpoint" is found at 0, text[5] is 'p', so that hit is rejected and no
  // later hit exists; in "power grid" text[5] is ' ', so it counts.
  const bool wordStart = is_ascii_word_char(keyword.front()), wordEnd = is_ascii_word_char(keyword.back());
  // The search resumes at at + 1, so a rejected hit does not hide a later standalone one.
  for (size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
    const size_t end = at + keyword.size();
    if (wordStart && at > 0 && is_ascii_word_char(text[at - 1])) continue;
    if (wordEnd && end < text.size() && is_ascii_word_char(text[end])) continue;
    return true;
  }
  return false;
}

// Exact, case-sensitive comparison against each entry in turn.
template <size_t N>
bool one_of(std::string_view v, const char* const (&list)[N]) {
  for (const char* e : list)
    if (v == e) return true;
  return false;
}

const char* const kSkippedFolders[] = {"node_modules", ".git", "__pycache__", "venv", ".venv",
                                       "dist",         "build", ".next",      ".nuxt"};
const char* const kToolMarkers[] = {".git", ".vscode", ".idea"};
// Extensions whose files are sampled for text. Entries are lower-case with a leading dot, the form
// extension_of returns.
const char* const kSampled[] = {".md",  ".txt",  ".py",   ".ts",   ".js",   ".jsx",    ".tsx", ".vue", ".java",
                                ".go",  ".rs",   ".c",    ".cpp",  ".json", ".yaml",   ".yml", ".xml", ".toml",
                                ".ini", ".cfg",  ".conf", ".env",  ".html", ".css",    ".scss", ".less", ".sh",
                                ".bat", ".ps1",  ".sql",  ".php",  ".rb",   ".swift",  ".kt",  ".gradle", ".prisma"};

struct Category {
  const char* name;
  std::vector<const char*> extensions;
};
// file_category returns the first category that lists the extension. An extension that none lists
// is "other".
const Category kCategories[] = {
    {"document", {".docx", ".doc", ".pdf", ".txt", ".md", ".rtf", ".odt", ".wps"}},
    {"code", {".py",  ".ts",  ".js",  ".jsx",   ".tsx",   ".vue", ".java", ".kt",     ".go",    ".rs",  ".c",
              ".cpp", ".h",   ".hpp", ".cs",    ".php",   ".rb",  ".swift", ".scala", ".pl",    ".sh",  ".bat",
              ".ps1", ".sql", ".html", ".css",  ".scss",  ".less", ".svelte", ".astro", ".prisma", ".gradle"}},
    {"spreadsheet", {".xlsx", ".xls", ".csv", ".ods"}},
    {"presentation", {".pptx", ".ppt", ".odp"}},
    {"cad", {".dwg", ".dxf", ".rvt", ".rfa", ".3dm", ".stp", ".stl", ".iges", ".step", ".ifc"}},
    {"data", {".json", ".xml", ".yaml", ".yml", ".toml", ".ini", ".cfg", ".conf"}},
    {"config", {".env", ".gitignore", ".editorconfig", ".dockerignore", ".nvmrc", ".npmrc"}},
};

enum class Kind { Extension, FileName, DirName, Content, ConfigFile };
// A matching rule adds its weight to its industry's total, and its pattern becomes one of that
// industry's indicators.
struct Rule {
  Kind kind;
  const char* pattern;
  int weight;
};
struct Industry {
  const char* key;
  std::vector<Rule> rules;
};

constexpr Kind Ext = Kind::Extension, Dir = Kind::DirName, Txt = Kind::Content, Cfg = Kind::ConfigFile,
               Name = Kind::FileName;

// Built once, on the first call. Content patterns are lower-cased when matched, so "BIM" and "ERP"
// are found in the lower-cased sample text.
const std::vector<Industry>& industries() {
  static const std::vector<Industry> table = {
      {"power-engineering",
       {{Ext, ".dwg", 3}, {Ext, ".dxf", 3}, {Ext, ".rvt", 3}, {Ext, ".rfa", 3}, {Dir, "变电站", 4}, {Dir, "输电", 4},
        {Dir, "电力", 3}, {Dir, "substation", 4}, {Txt, "power", 2}, {Ext, ".ifc", 3}, {Txt, "继保", 4},
        {Txt, "电缆", 3}, {Txt, "继电器", 3}, {Txt, "relay", 3}}},
      {"construction",
       {{Ext, ".rvt", 3}, {Ext, ".rfa", 3}, {Ext, ".ifc", 3}, {Dir, "施工", 4}, {Dir, "建筑", 3},
        {Dir, "construction", 3}, {Dir, "图纸", 3}, {Dir, "工程", 2}, {Txt, "BIM", 4}, {Dir, "civil", 2}}},
      {"software-development",
       {{Cfg, "package.json", 4}, {Cfg, "tsconfig.json", 3}, {Cfg, "pom.xml", 4}, {Cfg, "build.gradle", 4},
        {Cfg, "Cargo.toml", 4}, {Cfg, "go.mod", 4}, {Cfg, "requirements.txt", 3}, {Ext, ".py", 2}, {Ext, ".ts", 2},
        {Ext, ".vue", 2}, {Ext, ".java", 2}, {Dir, "node_modules", 3}, {Dir, "src/", 2}, {Name, "vite.config", 3}}},
      {"manufacturing",
       {{Ext, ".stp", 3}, {Ext, ".stl", 3}, {Ext, ".iges", 3}, {Dir, "制造", 3}, {Dir, "生产", 3},
        {Dir, "manufacturing", 3}, {Txt, "ERP", 3}, {Ext, ".dwg", 2}}},
      {"education",
       {{Dir, "教案", 3}, {Dir, "课程", 3}, {Dir, "教学", 3}, {Dir, "education", 2}, {Dir, "课件", 3},
        {Ext, ".pptx", 1}, {Ext, ".ppt", 1}}},
      {"finance",
       {{Dir, "财务", 3}, {Dir, "报表", 3}, {Dir, "审计", 3}, {Dir, "finance", 2}, {Dir, "accounting", 2},
        {Ext, ".xlsx", 2}}},
      {"healthcare",
       {{Dir, "医疗", 3}, {Txt, "患者", 3}, {Txt, "patient", 3}, {Dir, "clinical", 3}, {Dir, "healthcare", 2}}},
      {"research", {{Dir, "研究", 3}, {Dir, "论文", 3}, {Dir, "research", 2}, {Dir, "实验", 3}, {Dir, "data/", 2}}},
      {"consulting",
       {{Dir, "咨询", 3}, {Dir, "方案", 2}, {Dir, "报告", 2}, {Dir, "consulting", 2}, {Dir, "proposal", 2},
        {Ext, ".pptx", 2}}},
      {"design",
       {{Ext, ".ai", 3}, {Ext, ".psd", 3}, {Ext, ".sketch", 3}, {Ext, ".fig", 3}, {Dir, "设计", 2},
        {Dir, "design", 2}, {Dir, "ui/", 2}}},
  };
  return table;
}

// Display names for the industry keys in industries(). A key missing here is shown as the generic
// name in analyze_files.
const std::map<std::string, std::string> kIndustryNames = {
    {"power-engineering", "电力工程"}, {"construction", "建筑工程"}, {"software-development", "软件开发"},
    {"manufacturing", "制造业"},       {"education", "教育培训"},    {"finance", "金融财务"},
    {"healthcare", "医疗健康"},        {"consulting", "咨询服务"},   {"design", "设计创意"},
    {"research", "学术研究"}};

// analyze_files picks entries by id, in the order its conditions are tested, not in this order.
const RecommendedSkill kSkillCatalogue[] = {
    {"office-doc", "办公文档处理", "自动生成、格式化、提取 Word/Excel/PPT/PDF 文档", "项目中发现大量办公文档，可自动化处理",
     "high"},
    {"code-assist", "代码辅助", "代码审查、重构、测试生成、Bug 定位", "检测到编程项目，代码辅助可显著提升效率", "high"},
    {"cad-automation", "CAD 图纸处理", "CAD 图纸解析、标注检查、版本对比", "检测到工程技术文件，可自动化图纸审查", "high"},
    {"report-gen", "报告自动生成", "周报/月报/技术方案自动生成与分析", "发现大量报表文档，可自动生成结构化报告", "medium"},
    {"data-analysis", "数据分析", "数据清洗、统计、可视化、趋势分析", "发现大量数据文件，数据分析可视可提升决策效率",
     "medium"},
    {"knowledge-mgmt", "知识管理", "自动整理知识库、建立索引、双向链接", "发现大量技术文档/笔记，可自动整理知识体系",
     "medium"},
    {"project-mgmt", "项目管理", "任务分解、进度追踪、风险提醒", "项目文件结构复杂，项目管理可提升协同效率", "low"},
    {"compliance", "合规审查", "标准符合性检查、安全规范审核", "工程类项目通常需要合规检查，可自动化节约人力", "low"},
};

// What the rules and tool tests look at.
struct Evidence {
  // Base names (the last path segment), each once, in first-seen order.
  std::vector<std::string> fileNames;
  std::unordered_set<std::string> fileNameSet;
  std::vector<std::string> folderNames;       // each once
  std::vector<std::string> folderNamesLower;  // same order
  std::unordered_set<std::string> folderNameSet;
  std::unordered_set<std::string> markers;  // tool folders seen by the walk
  std::string text;        // the samples joined with "\n", lower-cased
  std::string pythonText;  // the same of the Python sources and notebooks only

  // Case-sensitive, so ".dwg" does not match "PLAN.DWG".
  bool anyFileEndsWith(std::string_view s) const {
    return std::any_of(fileNames.begin(), fileNames.end(), [&](const std::string& n) { return ends_with(n, s); });
  }
  bool anyFileContains(std::string_view s) const {
    return std::any_of(fileNames.begin(), fileNames.end(), [&](const std::string& n) { return contains(n, s); });
  }
  bool anyFileNamed(const std::string& s) const { return fileNameSet.count(s) > 0; }
  // Searches the lower-cased folder names, so the patterns must be lower case to match.
  bool anyFolderContains(std::string_view s) const {
    return std::any_of(folderNamesLower.begin(), folderNamesLower.end(),
                       [&](const std::string& n) { return contains(n, s); });
  }
  // Plain substring test. textHasKeyword applies the word-boundary rule of contains_keyword.
  bool textContains(std::string_view s) const { return contains(text, s); }
  bool textHasKeyword(std::string_view s) const { return contains_keyword(text, s); }
  // A marker counts when the walk reported it or when it appears as a folder segment of any path.
  bool hasMarker(const std::string& s) const { return markers.count(s) > 0 || folderNameSet.count(s) > 0; }
};

// The '\n' between samples is not a word character, so a keyword cannot be completed by letters
// that join across two samples.
std::string joined_lower(const std::vector<std::string_view>& samples) {
  std::string joined;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i) joined += '\n';
    joined += samples[i];
  }
  return lower_text(joined);
}

// The samples are views into `files`, which outlives the joins at the end.
Evidence gather(const std::vector<ScannedFile>& files, const std::vector<std::string>& markers) {
  Evidence ev;
  ev.markers.insert(markers.begin(), markers.end());
  std::unordered_set<std::string> seenNames;
  std::vector<std::string_view> samples, pythonSamples;
  for (const auto& f : files) {
    std::string_view path = f.path;
    size_t start = 0;
    while (true) {
      size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) break;
      std::string part(path.substr(start, slash - start));
      // Skips empty segments (a leading or doubled '/') and any segment with ':', such as a drive
      // letter. The insert keeps each folder once, with its lower-cased copy at the same index.
      if (!part.empty() && part.find(':') == std::string::npos && ev.folderNameSet.insert(part).second) {
        ev.folderNamesLower.push_back(lower_text(part));
        ev.folderNames.push_back(std::move(part));
      }
      start = slash + 1;
    }
    std::string name(path.substr(start));
    ev.fileNameSet.insert(name);
    if (seenNames.insert(name).second) ev.fileNames.push_back(std::move(name));
    // Only sampled files add to the text. The .py and .ipynb ones also go into pythonText.
    if (f.sample) {
      samples.push_back(*f.sample);
      if (f.extension == ".py" || f.extension == ".ipynb") pythonSamples.push_back(*f.sample);
    }
  }
  ev.text = joined_lower(samples);
  ev.pythonText = joined_lower(pythonSamples);
  return ev;
}

bool rule_matches(const Rule& r, const Evidence& ev) {
  switch (r.kind) {
    case Kind::Extension: return ev.anyFileEndsWith(r.pattern);
    case Kind::FileName: return ev.anyFileContains(r.pattern);
    case Kind::DirName: return ev.anyFolderContains(r.pattern);
    // Lower-casing the pattern matches the lower-cased evidence text.
    case Kind::Content: return ev.textHasKeyword(lower_text(r.pattern));
    case Kind::ConfigFile: return ev.anyFileNamed(r.pattern);
  }
  return false;
}

// Rounds to two decimals. For example, 2/3 gives floor(66.67 + 0.5) / 100 = 0.67.
double round2(double v) { return std::floor(v * 100 + 0.5) / 100; }

// Each industry scores the summed weights of its matching rules and is kept only if at least one
// rule matched. Confidence is the score divided by the highest score, so with totals of 10 and 6
// the results are 1.0 and 0.6. Starting `most` at 1 keeps the divisor positive. The stable sort
// keeps table order on ties, so power-engineering stays ahead of construction when their scores
// are equal.
std::vector<ProjectType> project_types(const Evidence& ev) {
  struct Sum {
    int total = 0;
    std::vector<std::string> indicators;
  };
  std::vector<std::pair<std::string, Sum>> sums;  // table order = order of first matching rule
  for (const auto& ind : industries()) {
    Sum s;
    for (const auto& r : ind.rules)
      if (rule_matches(r, ev)) {
        s.total += r.weight;
        s.indicators.emplace_back(r.pattern);
      }
    if (!s.indicators.empty()) sums.emplace_back(ind.key, std::move(s));
  }
  int most = 1;
  for (const auto& [key, s] : sums) most = std::max(most, s.total);
  std::vector<ProjectType> out;
  for (auto& [key, s] : sums)
    out.push_back({key, round2(static_cast<double>(s.total) / most), std::move(s.indicators)});
  std::stable_sort(out.begin(), out.end(),
                   [](const ProjectType& a, const ProjectType& b) { return a.confidence > b.confidence; });
  return out;
}

// Every test runs when the table is built. Only detected tools are returned, in table order.
std::vector<DetectedTool> detect_tools(const Evidence& ev) {
  auto any_ends = [&](std::initializer_list<const char*> list) {
    for (const char* s : list)
      if (ev.anyFileEndsWith(s)) return true;
    return false;
  };
  auto any_named = [&](std::initializer_list<const char*> list) {
    for (const char* s : list)
      if (ev.anyFileNamed(s)) return true;
    return false;
  };
  auto text_any = [&](std::initializer_list<const char*> list) {
    for (const char* s : list)
      if (ev.textHasKeyword(s)) return true;
    return false;
  };
  // "import " and "from " begin lines of any language or prose; they tell
  // Python only inside Python's own files.
  auto python_text_any = [&](std::initializer_list<const char*> list) {
    for (const char* s : list)
      if (contains(ev.pythonText, s)) return true;
    return false;
  };
  struct Tool {
    const char* name;
    const char* category;
    bool detected;
  };
  const Tool tools[] = {
      {"Python", "runtime",
       any_ends({".py"}) || ev.textContains("#!/usr/bin/env python") || python_text_any({"import ", "from "})},
      {"Node.js", "runtime", any_named({"package.json", "package-lock.json", "yarn.lock", "pnpm-lock.yaml"})},
      {"VS Code", "editor", any_ends({".code-workspace"}) || ev.hasMarker(".vscode")},
      {"IntelliJ IDEA", "editor", ev.hasMarker(".idea") || any_ends({".iml"})},
      {"AutoCAD", "design", any_ends({".dwg", ".dxf"})},
      {"Revit", "design", any_ends({".rvt", ".rfa"})},
      {"Navisworks", "design", false},
      {"SolidWorks", "design", false},
      {"PKPM", "design", any_ends({".pm"}) || ev.anyFileContains("PKPM") || ev.anyFileContains("pkpm")},
      {"博超", "design", ev.anyFileContains("博超") || ev.textHasKeyword("博超")},
      {"Microsoft Office", "management", any_ends({".docx", ".xlsx", ".pptx"})},
      {"WPS Office", "management", any_ends({".wps", ".et", ".dps"})},
      {"Git", "management", ev.hasMarker(".git")},
      {"Docker", "management", any_named({"Dockerfile", "docker-compose.yml", "docker-compose.yaml"})},
      {"飞书/钉钉", "collaboration", text_any({"feishu", "lark", "钉钉", "dingtalk"})},
      {"企业微信", "collaboration", text_any({"企业微信", "wecom", "work wechat"})},
  };
  std::vector<DetectedTool> out;
  for (const auto& t : tools)
    if (t.detected) out.push_back({t.name, true, t.category});
  return out;
}

// Linear search, which keeps first-insertion order. The lists stay short.
void add_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

// Built once, on the first call. Entries are lower-case with a leading dot.
const std::vector<std::string>& default_skip_extensions() {
  static const std::vector<std::string> list = {
      ".exe", ".dll", ".so",  ".dylib", ".bin",  ".dat", ".db",  ".iso", ".img",  ".zip",  ".tar",  ".gz",   ".7z",
      ".rar", ".jpg", ".jpeg", ".png",  ".gif",  ".bmp", ".webp", ".ico", ".mp3", ".mp4",  ".avi",  ".mov",  ".wmv",
      ".flv", ".mkv", ".ttf", ".otf",   ".woff", ".woff2", ".eot", ".pyc", ".pyo", ".class", ".o",   ".obj",  ".pak",
      ".unity", ".blend", ".fbx"};
  return list;
}

bool is_skipped_folder(std::string_view name) { return one_of(name, kSkippedFolders); }
bool is_sampled_extension(std::string_view extension) { return one_of(extension, kSampled); }
bool is_tool_marker(std::string_view name) { return one_of(name, kToolMarkers); }

const char* file_category(std::string_view extension) {
  for (const auto& c : kCategories)
    for (const char* e : c.extensions)
      if (extension == e) return c.name;
  return "other";
}

// Takes everything from the last dot, lower-cased: "Data.TAR.GZ" gives ".gz", "Makefile" gives "",
// and ".gitignore" gives the whole name, which the config category lists.
std::string extension_of(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lower_text(fileName.substr(dot));
}

UserProfile analyze_files(const std::vector<ScannedFile>& files, const AnalysisStep& step,
                          const std::vector<std::string>& markers) {
  // The progress callback is optional. Phases report 65 to 80 percent.
  auto report = [&](int percent, const char* phase, const char* message) {
    if (step) step(percent, phase, message);
  };
  UserProfile p;
  const int64_t n = static_cast<int64_t>(files.size());
  p.totalFiles = n;

  report(65, "analyzing-structure", "统计文件类型…");
  std::vector<std::string> order;
  std::unordered_map<std::string, int64_t> counts;
  for (const auto& f : files) {
    std::string key = f.extension.empty() ? "(no-ext)" : f.extension;
    // `order` records first appearance, so after the stable sort, extensions with equal counts
    // stay in scan order.
    if (counts[key]++ == 0) order.push_back(key);
  }
  for (const auto& key : order) p.fileTypeStats.push_back({key, counts[key], file_category(key)});
  std::stable_sort(p.fileTypeStats.begin(), p.fileTypeStats.end(),
                   [](const FileTypeStat& a, const FileTypeStat& b) { return a.count > b.count; });
  // Only the 20 largest types are kept, and the category totals below add up only these. So d, c,
  // k and s count files of the 20 most common extensions, not of all files.
  if (p.fileTypeStats.size() > 20) p.fileTypeStats.resize(20);
  std::map<std::string, int64_t> byCategory;
  for (const auto& s : p.fileTypeStats) byCategory[s.category] += s.count;
  // operator[] gives 0 for a category that has no kept extension.
  const int64_t d = byCategory["document"], c = byCategory["cad"], k = byCategory["code"],
                s = byCategory["spreadsheet"];
  // Also looks only at the 20 kept extensions.
  auto hasStat = [&](const std::vector<const char*>& exts) {
    for (const auto& st : p.fileTypeStats)
      for (const char* e : exts)
        if (st.extension == e) return true;
    return false;
  };

  report(70, "analyzing-structure", "识别项目类型…");
  Evidence ev = gather(files, markers);
  p.projectTypes = project_types(ev);

  report(75, "detecting-tools", "检测工具…");
  p.detectedTools = detect_tools(ev);

  report(80, "inferring-profile", "推断画像…");
  // The front entry is the highest-scoring industry, with ties going to the earlier industry in
  // the table.
  const ProjectType* best = p.projectTypes.empty() ? nullptr : &p.projectTypes.front();
  const std::string bestKey = best ? best->type : "other";

  // Industry.
  if (best && best->confidence >= 0.1) {
    auto it = kIndustryNames.find(best->type);
    p.industry = it != kIndustryNames.end() ? it->second : "其他";
  } else if (n == 0) {
    p.industry = "其他";
  } else {
    const double N = static_cast<double>(n);
    // The first ratio that holds wins. With 100 files of which 20 are CAD, 20/100 = 0.2 > 0.15
    // picks the first name even if code exceeds 40%.
    p.industry = c / N > 0.15                      ? "电力/建筑工程"
                 : k / N > 0.4                     ? "软件开发"
                 : d / N > 0.5 && s / N > 0.1      ? "咨询服务 / 项目管理"
                 : s / N > 0.3                     ? "金融财务"
                 : d / N > 0.6                     ? "教育培训 / 学术研究"
                                                   : "其他";
  }

  // Role.
  if (!best) {
    p.role = "未知";
  } else if (bestKey == "power-engineering") {
    p.role = c > 50 ? "电力设计工程师" : d > 50 ? "电力项目经理 / 技术主管" : "电力工程技术人员";
  } else if (bestKey == "construction") {
    p.role = c > 50 ? "建筑设计师 / BIM 工程师" : d > 50 ? "项目经理 / 施工管理员" : "建筑工程技术人员";
  } else if (bestKey == "software-development") {
    // With k = 150 the first label is chosen whatever the extensions. Otherwise the presence of
    // .vue/.tsx, then .py/.java, decides.
    p.role = k > 100                     ? "软件工程师 / 全栈开发"
             : hasStat({".vue", ".tsx"}) ? "前端工程师"
             : hasStat({".py", ".java"}) ? "后端工程师"
                                         : "软件开发者";
  } else if (bestKey == "manufacturing") {
    p.role = c > 30 ? "机械/制造工程师" : "制造管理人员";
  } else {
    static const std::map<std::string, std::string> roles = {{"education", "教师 / 教育工作者"},
                                                             {"finance", "财务 / 审计人员"},
                                                             {"research", "研究员"},
                                                             {"consulting", "咨询顾问"},
                                                             {"design", "设计师"}};
    auto it = roles.find(bestKey);
    // Industries without their own role (healthcare, for one) get the generic label.
    p.role = it != roles.end() ? it->second : "专业人员";
  }

  // Technology stack.
  for (const auto& t : p.detectedTools) add_once(p.techStack, t.name);
  const std::pair<std::vector<const char*>, const char*> stack[] = {
      {{".py"}, "Python"}, {{".ts", ".tsx"}, "TypeScript"}, {{".vue"}, "Vue.js"}, {{".java"}, "Java"},
      {{".go"}, "Go"},     {{".rs"}, "Rust"},               {{".c", ".cpp"}, "C/C++"}, {{".sql"}, "SQL"},
      {{".rvt"}, "Revit"}, {{".dwg"}, "AutoCAD"}};
  for (const auto& [exts, name] : stack)
    if (hasStat(exts)) add_once(p.techStack, name);
  if (hasStat({".dwg"}) && hasStat({".rvt"})) add_once(p.techStack, "BIM");

  // Problems.
  if (d > 50) p.repetitiveWork.push_back("大量文档处理工作（Word/PDF/PPT）");
  if (s > 20) p.repetitiveWork.push_back("Excel 数据处理和报表制作");
  if (c > 20) {
    p.bottlenecks.push_back("工程图纸管理困难——大量 DWG/PDF 图纸缺乏统一索引");
    p.repetitiveWork.push_back("CAD 图纸标注检查和版本对比");
  }
  if (hasStat({".md"}) && d > 30) p.gaps.push_back("缺乏知识管理系统——笔记和技术文档分散");
  if (bestKey == "power-engineering" || bestKey == "construction") {
    p.bottlenecks.push_back("项目文档与图纸版本管理——多版本并存容易混乱");
    p.bottlenecks.push_back("合规审查依赖人工——标准符合性检查效率低");
    p.repetitiveWork.push_back("周报/月报/技术方案手动编写");
    p.gaps.push_back("缺乏自动化合规检查工具");
    p.gaps.push_back("缺少图纸与文档的智能关联检索");
  }
  if (bestKey == "software-development") {
    p.bottlenecks.push_back("代码审查耗费大量时间");
    p.repetitiveWork.push_back("重复的 CRUD 代码编写");
    p.repetitiveWork.push_back("文档更新滞后于代码变更");
    p.gaps.push_back("缺少自动代码审查和文档同步工具");
  }
  // Read from the detected tools, so it reflects a .git marker or folder.
  const bool gitDetected =
      std::any_of(p.detectedTools.begin(), p.detectedTools.end(), [](const DetectedTool& t) { return t.name == "Git"; });
  if (d > 50 && !gitDetected) p.gaps.push_back("缺少版本控制——大量文档靠文件名区分版本");

  // Skills.
  std::vector<std::string> skillIds;
  auto want = [&](bool cond, const char* id) {
    if (cond) add_once(skillIds, id);
  };
  want(d > 20, "office-doc");
  want(k > 20, "code-assist");
  want(c > 10, "cad-automation");
  want(s > 10 || d > 30, "report-gen");
  want(s > 15, "data-analysis");
  want(d > 50, "knowledge-mgmt");
  // Depends on the bottlenecks gathered above, so the problems section must run before this one.
  // Power or construction alone already gives two bottlenecks.
  want(p.bottlenecks.size() >= 2, "project-mgmt");
  want(bestKey == "power-engineering" || bestKey == "construction", "compliance");
  for (const auto& id : skillIds) {
    // The cap is checked before each id, and each id adds at most one entry. So at most 6 of the 8
    // possible skills are kept, the first 6 in the order they are tested.
    if (p.recommendedSkills.size() >= 6) break;
    for (const auto& skill : kSkillCatalogue)
      if (id == skill.id) p.recommendedSkills.push_back(skill);
  }

  // Agents.
  static const std::map<std::string, std::vector<std::string>> agents = {
      {"power-engineering", {"闪电 (电力专家)", "CC (架构师)", "小黑 (研究员)"}},
      {"construction", {"闪电 (电力/工程专家)", "CC (架构师)", "小黑 (研究员)"}},
      {"software-development", {"Codex (编码员)", "CC (架构师)", "小黑 (研究员)"}},
      {"manufacturing", {"闪电 (工程专家)", "小黑 (研究员)", "CC (架构师)"}},
      {"education", {"小黑 (研究员)", "CC (架构师)", "Codex (编码员)"}},
      {"healthcare", {"小黑 (研究员)", "CC (架构师)", "Codex (编码员)"}},
      {"research", {"小黑 (研究员)", "CC (架构师)", "Codex (编码员)"}},
      {"consulting", {"小黑 (研究员)", "CC (架构师)", "Codex (编码员)"}},
      {"finance", {"小黑 (研究员)", "Codex (编码员)", "CC (架构师)"}},
      {"design", {"Codex (编码员)", "CC (架构师)", "小黑 (研究员)"}},
  };
  // Any key without its own list, including "other", gets the four-entry default.
  auto a = agents.find(bestKey);
  p.recommendedAgents = a != agents.end() ? a->second
                                          : std::vector<std::string>{"小灵 (调度官)", "CC (架构师)", "小黑 (研究员)",
                                                                     "Codex (编码员)"};

  // Tools.
  if (!gitDetected) add_once(p.recommendedTools, "版本控制 (Git)");
  if (bestKey == "software-development") add_once(p.recommendedTools, "AI 代码审查 (Claude Code / Codex)");
  if (c > 10) add_once(p.recommendedTools, "CAD 图纸管理工具");
  if (d > 20 || s > 10) add_once(p.recommendedTools, "办公文档自动化");
  // Always added, so the list is never empty.
  add_once(p.recommendedTools, "Orlinde 四体助手");
  return p;
}

}  // namespace orlinde
