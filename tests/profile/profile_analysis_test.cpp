/*
 * Tests analyze_files, which turns scanned file entries into a UserProfile. Project types are
 * scored by weighted rules on folder names, extensions, file names, exact config names and sample
 * contents. Confidence is relative to the best score and rounded to two places, and ties keep the
 * rule table's order. Industry, role, tools, tech stack, skills, gaps and per-extension statistics
 * are checked the same way. The helpers build ScannedFile lists from short specs.
 */
#include "profile/profile_analysis.hpp"

#include <gtest/gtest.h>

namespace orlinde {
namespace {

// Files below `root`; "name:sample text" gives the file a sample.
std::vector<ScannedFile> files(const std::string& root, std::initializer_list<std::string> specs) {
  std::vector<ScannedFile> out;
  for (const std::string& spec : specs) {
    // Text before the first colon is the relative path and the rest is the sample. Without a
    // colon, substr(0, npos) takes the whole spec.
    size_t colon = spec.find(':');
    ScannedFile f;
    f.path = root + "/" + spec.substr(0, colon);
    // The extension comes from the last path component only.
    f.extension = extension_of(f.path.substr(f.path.rfind('/') + 1));
    if (colon != std::string::npos) f.sample = spec.substr(colon + 1);
    out.push_back(f);
  }
  return out;
}

std::vector<ScannedFile> many(const std::string& root, const std::string& ext, int n) {
  std::vector<ScannedFile> out;
  // These files carry no sample text.
  for (int i = 0; i < n; ++i) out.push_back(ScannedFile{root + "/f" + std::to_string(i) + ext, ext, 0, std::nullopt});
  return out;
}

std::vector<std::string> names(const std::vector<DetectedTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

std::vector<std::string> ids(const std::vector<RecommendedSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.id);
  return out;
}

TEST(ProfileAnalysis, WebAppIsSoftwareDevelopment) {
  UserProfile p = analyze_files(files("/home/u/Company/project/web-app",
                                      {"package.json:{\"name\":\"web\"}", "src/main.ts:const a = 1", "src/app.ts",
                                       "src/App.vue", "README.md:# Web app"}));
  ASSERT_FALSE(p.projectTypes.empty());
  EXPECT_EQ(p.projectTypes[0].type, "software-development");
  // The top type always has confidence 1, because confidences are relative to the best score.
  EXPECT_EQ(p.projectTypes[0].confidence, 1);
  // Rule order; "src/" never matches a folder name, which holds no "/".
  EXPECT_EQ(p.projectTypes[0].indicators, (std::vector<std::string>{"package.json", ".ts", ".vue"}));
  EXPECT_EQ(p.industry, "软件开发");
  EXPECT_EQ(p.role, "前端工程师");
  EXPECT_EQ(names(p.detectedTools), (std::vector<std::string>{"Node.js"}));
  EXPECT_EQ(p.techStack, (std::vector<std::string>{"Node.js", "TypeScript", "Vue.js"}));
  EXPECT_EQ(p.bottlenecks, (std::vector<std::string>{"代码审查耗费大量时间"}));
  EXPECT_EQ(p.recommendedAgents, (std::vector<std::string>{"Codex (编码员)", "CC (架构师)", "小黑 (研究员)"}));
  EXPECT_EQ(p.recommendedTools, (std::vector<std::string>{"版本控制 (Git)", "AI 代码审查 (Claude Code / Codex)",
                                                          "Orlinde 四体助手"}));
  EXPECT_EQ(p.totalFiles, 5);
}

TEST(ProfileAnalysis, DataScienceFolder) {
  std::vector<ScannedFile> fs = many("/w/ds/research/data", ".csv", 20);
  auto code = files("/w/ds", {"analysis.py:import pandas as pd", "requirements.txt:pandas", "论文/draft.md:# 实验"});
  fs.insert(fs.end(), code.begin(), code.end());
  UserProfile p = analyze_files(fs);
  ASSERT_GE(p.projectTypes.size(), 2u);
  // research: "论文" 3 + "research" 2; software: "requirements.txt" 3 + ".py" 2; equal, table order.
  EXPECT_EQ(p.projectTypes[0].type, "software-development");
  EXPECT_EQ(p.projectTypes[1].type, "research");
  EXPECT_EQ(p.projectTypes[1].confidence, 1);
  EXPECT_EQ(p.projectTypes[1].indicators, (std::vector<std::string>{"论文", "research"}));
  EXPECT_EQ(p.role, "后端工程师");
  EXPECT_EQ(names(p.detectedTools), (std::vector<std::string>{"Python"}));
  EXPECT_EQ(ids(p.recommendedSkills), (std::vector<std::string>{"report-gen", "data-analysis"}));
  EXPECT_EQ(p.fileTypeStats[0].extension, ".csv");
  EXPECT_EQ(p.fileTypeStats[0].category, "spreadsheet");
}

TEST(ProfileAnalysis, OfficeDocumentsGiveOfficeSkillsAndGuessedIndustry) {
  // 25 .docx and nothing else: only "office-doc" ("report-gen" needs more).
  UserProfile p = analyze_files(many("/w/docs", ".docx", 25));
  EXPECT_TRUE(p.projectTypes.empty());
  EXPECT_EQ(ids(p.recommendedSkills), (std::vector<std::string>{"office-doc"}));
  EXPECT_EQ(p.industry, "教育培训 / 学术研究");
  EXPECT_EQ(p.role, "未知");
  EXPECT_EQ(names(p.detectedTools), (std::vector<std::string>{"Microsoft Office"}));
  EXPECT_EQ(p.recommendedAgents.front(), "小灵 (调度官)");

  // 30 Markdown notes, no rule: guessed from the category counts.
  UserProfile md = analyze_files(many("/w/notes", ".md", 30));
  EXPECT_EQ(md.industry, "教育培训 / 学术研究");
  EXPECT_EQ(md.role, "未知");

  // Many documents and spreadsheets: the problems and the six-skill limit.
  std::vector<ScannedFile> big = many("/w/电力/变电站", ".docx", 60);
  // The 60 documents, 30 spreadsheets and 40 notes are enough for report-gen and knowledge-mgmt,
  // in addition to the skills triggered by CAD and Python files.
  for (auto& extra : {many("/w/x", ".xlsx", 30), many("/w/y", ".dwg", 30), many("/w/z", ".md", 40),
                      many("/w/c", ".py", 30)})
    big.insert(big.end(), extra.begin(), extra.end());
  UserProfile full = analyze_files(big);
  EXPECT_EQ(full.projectTypes[0].type, "power-engineering");
  EXPECT_EQ(full.industry, "电力工程");
  EXPECT_EQ(full.role, "电力项目经理 / 技术主管");
  // Only six skills are kept.
  EXPECT_EQ(full.recommendedSkills.size(), 6u);
  EXPECT_EQ(ids(full.recommendedSkills),
            (std::vector<std::string>{"office-doc", "code-assist", "cad-automation", "report-gen", "data-analysis",
                                      "knowledge-mgmt"}));
  EXPECT_EQ(full.gaps.front(), "缺乏知识管理系统——笔记和技术文档分散");
  EXPECT_EQ(full.gaps.back(), "缺少版本控制——大量文档靠文件名区分版本");
  EXPECT_EQ(full.techStack, (std::vector<std::string>{"Python", "AutoCAD", "Microsoft Office"}));
}

TEST(ProfileAnalysis, RuleKindsAndEdgeCases) {
  struct Case {
    const char* trace;
    std::vector<ScannedFile> files;
    const char* bestType;  // "" for none
    std::vector<std::string> indicators;
  } cases[] = {
      {"a folder 'src' does not trigger 'src/'", files("/w", {"src/a.txt"}), "", {}},
      {"'electrical-substation' triggers 'substation'", files("/w/electrical-substation", {"a.txt"}),
       "power-engineering", {"substation"}},
      {"extension rules keep letter case", files("/w", {"PLAN.DWG"}), "", {}},
      {"content rules are lower-cased", files("/w", {"a.txt:We use Bim daily"}), "construction", {"BIM"}},
      {"config-file needs the exact name", files("/w", {"my-package.json"}), "", {}},
      {"filename rules match within a name", files("/w", {"vite.config.ts"}), "software-development",
       {".ts", "vite.config"}},
      {"parts with ':' are no folder names", files("C:/设计", {"a.txt"}), "design", {"设计"}},
  };
  for (const auto& c : cases) {
    UserProfile p = analyze_files(c.files);
    // An empty bestType means the case expects no project type at all.
    if (!*c.bestType) {
      EXPECT_TRUE(p.projectTypes.empty()) << c.trace;
      continue;
    }
    ASSERT_FALSE(p.projectTypes.empty()) << c.trace;
    EXPECT_EQ(p.projectTypes[0].type, c.bestType) << c.trace;
    EXPECT_EQ(p.projectTypes[0].indicators, c.indicators) << c.trace;
  }
}

TEST(ProfileAnalysis, ConfidenceIsRelativeAndRoundedAndTiesKeepRuleOrder) {
  // power: ".dwg" 3; manufacturing: ".dwg" 2 + ".stl" 3 = 5; construction: none.
  UserProfile p = analyze_files(files("/w", {"a.dwg", "b.stl"}));
  ASSERT_EQ(p.projectTypes.size(), 2u);
  EXPECT_EQ(p.projectTypes[0].type, "manufacturing");
  EXPECT_EQ(p.projectTypes[1].type, "power-engineering");
  // The score 3 relative to the best score of 5 gives 0.6.
  EXPECT_DOUBLE_EQ(p.projectTypes[1].confidence, 0.6);
  EXPECT_EQ(p.role, "制造管理人员");
  // 3 / 7 = 0.428... -> 0.43; equal sums keep the table order.
  UserProfile q = analyze_files(files("/w/教案", {"a.pptx", "b.ai", "c.psd"}));
  ASSERT_GE(q.projectTypes.size(), 3u);
  EXPECT_EQ(q.projectTypes[0].type, "design");
  EXPECT_EQ(q.projectTypes[1].type, "education");  // 3 + 1 = 4
  EXPECT_DOUBLE_EQ(q.projectTypes[1].confidence, 0.67);
  EXPECT_EQ(q.projectTypes[2].type, "consulting");  // 2
  EXPECT_DOUBLE_EQ(q.projectTypes[2].confidence, 0.33);
}

TEST(ProfileAnalysis, StatisticsCountExtensionsAndKeepTwenty) {
  // Makefile and LICENSE have no extension and are counted together as "(no-ext)". The 25
  // single-file extensions give 27 groups in all, which is more than the kept 20.
  std::vector<ScannedFile> fs = files("/w", {"Makefile", "a.md", "b.md", "LICENSE"});
  for (int i = 0; i < 25; ++i) {
    auto more = many("/w/e", ".x" + std::to_string(i), 1);
    fs.insert(fs.end(), more.begin(), more.end());
  }
  UserProfile p = analyze_files(fs);
  ASSERT_EQ(p.fileTypeStats.size(), 20u);
  EXPECT_EQ(p.fileTypeStats[0].extension, "(no-ext)");
  EXPECT_EQ(p.fileTypeStats[0].count, 2);
  EXPECT_EQ(p.fileTypeStats[0].category, "other");
  EXPECT_EQ(p.fileTypeStats[1].extension, ".md");
  EXPECT_EQ(p.fileTypeStats[1].category, "document");
  // The ".x" extensions all have count 1, so they keep the order in which they first appear.
  EXPECT_EQ(p.fileTypeStats[2].extension, ".x0");  // equal counts: first appearance first
}

TEST(ProfileAnalysis, ToolTests) {
  // Tools are detected from the folder name, from lower-cased sample text, from extensions and
  // from file names. They are expected in the listed order.
  UserProfile p = analyze_files(files("/w/.vscode", {"Dockerfile", "plan.PKPM.txt:用博超画图，飞书沟通 via Lark, wecom",
                                                     "a.rvt", "b.wps"}));
  EXPECT_EQ(names(p.detectedTools), (std::vector<std::string>{"VS Code", "Revit", "PKPM", "博超", "WPS Office",
                                                              "Docker", "飞书/钉钉", "企业微信"}));
  EXPECT_EQ(p.detectedTools[0].category, "editor");
}

}  // namespace
}  // namespace orlinde
