/*
 * Converts a DOCX package into HTML for the Markdown converter. DocxReader first loads styles,
 * numbering and footnote and endnote parts through the package's relationships, then walks the
 * body: blocks renders paragraphs, lists and tables, inlineChildren and runContent gather runs
 * into Inline items carrying bold, italic and link, and renderInlines turns them into nested tags.
 * Note references are kept in first-seen order and written as a closing ordered list with
 * back-links. Pictures are read once per part as base64 data addresses, or, given a DocxPictures,
 * stored there and replaced by nonce-bearing tokens that restore_pictures swaps back.
 */
#include "knowledge/convert/docx_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <cstring>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "knowledge/convert/document_error.hpp"
#include "knowledge/convert/html_to_markdown.hpp"
#include "knowledge/convert/ooxml_package.hpp"
#include "knowledge/convert/safe_xml.hpp"
#include "knowledge/convert/text_util.hpp"

namespace orlinde {
namespace {

bool is(const pugi::xml_node& n, const char* name) {
  return n.type() == pugi::node_element && std::strcmp(local_name(n), name) == 0;
}

std::string val(const pugi::xml_node& n) { return attr_local(n, "val").value(); }

// An on/off property such as <w:b/>, <w:b w:val="0"/>.
bool toggle_on(const pugi::xml_node& n) {
  // A missing node is off; a present one is on unless its val is an off word, so <w:b/> without
  // val is on.
  if (!n) return false;
  std::string v = val(n);
  return !(v == "0" || v == "false" || v == "off" || v == "none");
}

// Double quotes are escaped only in attribute values and apostrophes never, so attributes must be
// written in double quotes, as throughout this reader.
void escape_into(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
}

// The trailing '-' ends the index, so restore_pictures can tell picture 1 from picture 12.
std::string picture_token(const std::string& nonce, size_t index) {
  return "orlinde-picture-" + nonce + "-" + std::to_string(index) + "-";
}

std::string escape(std::string_view text, bool attribute = false) {
  std::string out;
  escape_into(out, text, attribute);
  return out;
}

// Space plus the ASCII controls tab through carriage return (9 to 13).
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The heading level of a style id ("Heading1", "heading 1") or, with
// `byName`, of a style name, which needs the space ("heading 1"); 0 for any
// other style. Matched by hand: the text comes from the file.
int heading_level(std::string_view text, bool byName) {
  // Word writes style ids "Heading1"; LibreOffice and localised Word keep the
  // name "heading 1" even when the id differs.
  static constexpr std::string_view kWord = "heading";
  // The text needs at least "heading" plus one more character.
  if (text.size() < kWord.size() + 1) return 0;
  for (size_t i = 0; i < kWord.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != kWord[i]) return 0;
  size_t i = kWord.size(), spaces = 0;
  while (i < text.size() && ascii_space(text[i])) ++i, ++spaces;
  if (byName && spaces == 0) return 0;
  // Exactly one digit 1 to 6 must end the text. Examples: "Heading1" gives 1, "heading 3" by name
  // gives 3, "Heading10" and "Heading" give 0, and "Heading2" by name gives 0 for lack of a space.
  if (i + 1 != text.size() || text[i] < '1' || text[i] > '6') return 0;
  return text[i] - '0';
}

// The target of a HYPERLINK field instruction ("HYPERLINK \"url\" \\l
// \"anchor\" \\o \"tip\""), or "" for any other field.
std::string hyperlink_field_target(std::string_view instr) {
  size_t i = 0;
  auto skip = [&] {
    while (i < instr.size() && ascii_space(instr[i])) ++i;
  };
  // An argument is either a quoted string or a run of non-space characters.
  auto argument = [&] {
    std::string arg;
    if (i < instr.size() && instr[i] == '"') {
      // Word doubles the backslashes of a quoted path.
      for (++i; i < instr.size() && instr[i] != '"'; ++i) {
        // Inside quotes a backslash before another backslash or a quote is dropped; any other
        // backslash is kept.
        if (instr[i] == '\\' && i + 1 < instr.size() && (instr[i + 1] == '\\' || instr[i + 1] == '"')) ++i;
        arg.push_back(instr[i]);
      }
      // Steps over the closing quote; an unterminated quote runs to the end of the instruction.
      if (i < instr.size()) ++i;
    } else {
      while (i < instr.size() && !ascii_space(instr[i])) arg.push_back(instr[i++]);
    }
    return arg;
  };
  skip();
  std::string code = argument();
  // The field code must be HYPERLINK in any letter case; 9 is its length.
  if (code.size() != 9) return {};
  for (size_t k = 0; k < 9; ++k)
    if (std::toupper(static_cast<unsigned char>(code[k])) != "HYPERLINK"[k]) return {};
  std::string url, anchor;
  bool haveUrl = false;
  for (;;) {
    skip();
    if (i >= instr.size()) break;
    if (instr[i] == '\\') {
      ++i;
      char sw = i < instr.size() ? static_cast<char>(std::tolower(static_cast<unsigned char>(instr[i]))) : 0;
      if (i < instr.size()) ++i;
      // The \l, \o and \t switches consume an argument, and only \l's is kept, as the anchor;
      // other switches take none.
      if (sw == 'l' || sw == 'o' || sw == 't') {
        skip();
        std::string arg = argument();
        if (sw == 'l') anchor = std::move(arg);
      }
      continue;
    }
    // The first bare argument is the URL; later ones are read and dropped.
    std::string arg = argument();
    if (!haveUrl) {
      url = std::move(arg);
      haveUrl = true;
    }
  }
  if (!anchor.empty()) url += "#" + anchor;
  return url;
}

// heading is 0 for non-heading styles; numId and ilvl come from the style's own numPr, and basedOn
// names the parent style id.
struct Style {
  std::string name;
  int heading = 0;
  std::string numId;
  int ilvl = 0;
  std::string basedOn;
};

// runContent merges neighbouring Text items that share bold, italic and link.
struct Inline {
  enum Kind { Text, Break, Image, NoteRef } kind = Text;
  std::string text;  // text, or the ready HTML of an image / note reference
  bool bold = false, italic = false;
  std::string link;  // empty: no link
};

// Where a note body's relationships come from, and its kind.
struct PartContext {
  std::string part;
  std::map<std::string, Relationship> rels;
};

struct Note {
  std::string kind;  // "footnote" or "endnote"
  std::string id;
};

// All state (styles, notes, open fields, picture cache) lives in the members, so one reader
// converts one document.
class DocxReader {
 public:
  DocxReader(std::string_view bytes, DocxPictures* pictures) : pkg_(bytes, "DOCX"), pictures_(pictures) {}

  // Styles, numbering and notes must be loaded before the body walk, since paragraph and
  // runContent look them up.
  std::string run() {
    std::string docPart = pkg_.mainPart("/officeDocument", "word/document.xml");
    auto docText = pkg_.readXml(docPart);
    if (!docText) throw DocumentError("DOCX 文件缺少部件: " + docPart + " (word/document.xml)");
    PartContext docCtx{docPart, pkg_.relationships(docPart)};
    loadStyles(docCtx);
    loadNumbering(docCtx);
    loadNotes(docCtx, "footnotes", "footnote", footnotes_);
    loadNotes(docCtx, "endnotes", "endnote", endnotes_);

    pugi::xml_document doc;
    parse_xml_part(doc, *docText, docPart);
    docText->clear();
    docText->shrink_to_fit();
    pugi::xml_node body = child_local(doc.document_element(), "body");
    std::string html;
    blocks(body, docCtx, html);

    // Notes go into one ordered list in the order of their first reference.
    if (!noteOrder_.empty()) {
      html += "<ol>";
      // size() is re-read on every pass because a note's body can reference further notes, which
      // runContent appends while this loop runs.
      for (size_t i = 0; i < noteOrder_.size(); ++i) {
        Note note = noteOrder_[i];  // copied: a note's body may reference further notes
        auto& source = note.kind == "footnote" ? footnotes_ : endnotes_;
        auto it = source.find(note.id);
        std::string content;
        // Field state from the body or an earlier note is reset, so an unclosed field cannot lend
        // its link to this note.
        fields_.clear();
        ignoredFields_ = 0;
        // A referenced note missing from its part still gets an item, holding only its back-link.
        if (it != source.end()) blocks(it->second.node, it->second.ctx, content);
        std::string back = " <a href=\"#" + note.kind + "-ref-" + escape(note.id, true) + "\">↑</a>";
        // The back-link goes inside the last paragraph; a note without one, such as an empty note,
        // gets the back-link in a paragraph of its own.
        size_t last = content.rfind("</p>");
        if (last != std::string::npos) content.insert(last, back);
        else content += "<p>" + back + "</p>";
        html += "<li id=\"" + note.kind + "-" + escape(note.id, true) + "\">" + content + "</li>";
      }
      html += "</ol>";
    }
    return html;
  }

 private:
  struct Picture {
    std::string source;
    uint64_t bytes;  // of the data address
  };
  struct NoteBody {
    pugi::xml_node node;
    PartContext ctx;
  };

  // The last matching internal relationship in id order names the part; without one
  // word/styles.xml is tried, and a missing part leaves styles_ empty.
  void loadStyles(const PartContext& docCtx) {
    std::string part;
    for (auto& [id, rel] : docCtx.rels)
      if (!rel.external && rel.type.size() >= 7 && rel.type.compare(rel.type.size() - 7, 7, "/styles") == 0)
        part = rel.target;
    if (part.empty()) part = "word/styles.xml";
    auto text = pkg_.readXml(part);
    if (!text) return;
    pugi::xml_document doc;
    parse_xml_part(doc, *text, part);
    for (pugi::xml_node s : doc.document_element().children()) {
      if (!is(s, "style")) continue;
      Style st;
      std::string id = attr_local(s, "styleId").value();
      st.name = val(child_local(s, "name"));
      st.basedOn = val(child_local(s, "basedOn"));
      // A heading is recognised from the style id first, then from the style name, which must
      // contain the space.
      st.heading = heading_level(id, false);
      if (!st.heading) st.heading = heading_level(st.name, true);
      pugi::xml_node numPr = child_local(child_local(s, "pPr"), "numPr");
      if (numPr) {
        st.numId = val(child_local(numPr, "numId"));
        // atoi gives 0 for a missing or non-numeric level.
        st.ilvl = std::atoi(val(child_local(numPr, "ilvl")).c_str());
      }
      // A repeated style id replaces the earlier entry.
      styles_[id] = std::move(st);
    }
  }

  // Builds numbering_ as numId to level to ordered, where a level is ordered unless its numFmt is
  // bullet or none. Here the relationship type only has to contain "/numbering".
  void loadNumbering(const PartContext& docCtx) {
    std::string part;
    for (auto& [id, rel] : docCtx.rels)
      if (!rel.external && rel.type.find("/numbering") != std::string::npos) part = rel.target;
    if (part.empty()) part = "word/numbering.xml";
    auto text = pkg_.readXml(part);
    if (!text) return;
    pugi::xml_document doc;
    parse_xml_part(doc, *text, part);
    std::map<std::string, std::map<int, bool>> abstractOrdered;
    std::map<std::string, std::string> numToAbstract;
    std::map<std::string, std::map<int, bool>> overrides;
    for (pugi::xml_node n : doc.document_element().children()) {
      if (is(n, "abstractNum")) {
        auto& levels = abstractOrdered[attr_local(n, "abstractNumId").value()];
        for (pugi::xml_node lvl : n.children()) {
          if (!is(lvl, "lvl")) continue;
          std::string fmt = val(child_local(lvl, "numFmt"));
          // A level without numFmt counts as ordered.
          levels[std::atoi(attr_local(lvl, "ilvl").value())] = !(fmt == "bullet" || fmt == "none");
        }
      } else if (is(n, "num")) {
        std::string numId = attr_local(n, "numId").value();
        numToAbstract[numId] = val(child_local(n, "abstractNumId"));
        for (pugi::xml_node o : n.children()) {
          if (!is(o, "lvlOverride")) continue;
          pugi::xml_node lvl = child_local(o, "lvl");
          if (!lvl) continue;
          std::string fmt = val(child_local(lvl, "numFmt"));
          // An override without numFmt keeps the abstract level's kind.
          if (!fmt.empty())
            overrides[numId][std::atoi(attr_local(o, "ilvl").value())] = !(fmt == "bullet" || fmt == "none");
        }
      }
    }
    for (auto& [numId, abs] : numToAbstract) {
      // A copy, so one num's overrides leave other nums of the same abstract definition alone; an
      // unknown abstract id yields no levels, and every level of that list is then unordered.
      auto levels = abstractOrdered[abs];
      for (auto& [lvl, ordered] : overrides[numId]) levels[lvl] = ordered;
      numbering_[numId] = std::move(levels);
    }
  }

  // Note parts are heap-held in noteDocs_ so their addresses stay put as the vector grows;
  // NoteBody keeps node handles into them that run reads later.
  void loadNotes(const PartContext& docCtx, const char* relSuffix, const char* element,
                 std::map<std::string, NoteBody>& into) {
    std::string part;
    std::string suffix = std::string("/") + relSuffix;
    for (auto& [id, rel] : docCtx.rels)
      if (!rel.external && rel.type.size() >= suffix.size() &&
          rel.type.compare(rel.type.size() - suffix.size(), suffix.size(), suffix) == 0)
        part = rel.target;
    if (part.empty()) part = std::string("word/") + relSuffix + ".xml";
    auto text = pkg_.readXml(part);
    if (!text) return;
    noteDocs_.emplace_back(std::make_unique<pugi::xml_document>());
    parse_xml_part(*noteDocs_.back(), *text, part);
    PartContext ctx{part, pkg_.relationships(part)};
    for (pugi::xml_node n : noteDocs_.back()->document_element().children()) {
      if (!is(n, element)) continue;
      std::string type = attr_local(n, "type").value();
      if (type == "separator" || type == "continuationSeparator" || type == "continuationNotice") continue;
      // A later note with the same id replaces the earlier one.
      into[attr_local(n, "id").value()] = NoteBody{n, ctx};
    }
  }

  // ---- Block level ------------------------------------------------------

  struct OpenList {
    std::string numId;
    bool ordered;
    bool itemOpen;
  };

  // Each block container (body, table cell, note) has its own stack, so a list never spans a cell
  // boundary.
  struct Container {
    std::vector<OpenList> lists;
  };

  // Closes lists until `keep` remain, ending each one's open item first.
  void closeLists(Container& c, std::string& out, size_t keep) {
    while (c.lists.size() > keep) {
      if (c.lists.back().itemOpen) out += "</li>";
      out += c.lists.back().ordered ? "</ol>" : "</ul>";
      c.lists.pop_back();
    }
  }

  void blocks(const pugi::xml_node& parent, const PartContext& ctx, std::string& out) {
    Container c;
    blockChildren(parent, ctx, c, out);
    // Lists still open at the container's end are closed, so the HTML of a cell or note is
    // balanced.
    closeLists(c, out, 0);
  }

  void blockChildren(const pugi::xml_node& parent, const PartContext& ctx, Container& c, std::string& out) {
    for (pugi::xml_node n : parent.children()) {
      if (is(n, "p")) {
        paragraph(n, ctx, c, out);
      } else if (is(n, "tbl")) {
        // A table ends every open list; a list after it starts anew.
        closeLists(c, out, 0);
        table(n, ctx, out);
      } else if (is(n, "sdt")) {
        // Content controls, custom XML, insertions and smart tags are transparent: their children
        // share this container, so lists continue through them.
        blockChildren(child_local(n, "sdtContent"), ctx, c, out);
      } else if (is(n, "customXml") || is(n, "ins") || is(n, "smartTag")) {
        blockChildren(n, ctx, c, out);
      }
    }
  }

  const Style* style(const std::string& id) {
    auto it = styles_.find(id);
    return it == styles_.end() ? nullptr : &it->second;
  }

  void paragraph(const pugi::xml_node& p, const PartContext& ctx, Container& c, std::string& out) {
    pugi::xml_node pPr = child_local(p, "pPr");
    std::string styleId = val(child_local(pPr, "pStyle"));
    const Style* st = style(styleId);
    // A style missing from styles.xml can still be a heading by its id.
    int heading = st ? st->heading : heading_level(styleId, false);

    std::string numId;
    int ilvl = 0;
    if (pugi::xml_node numPr = child_local(pPr, "numPr")) {
      numId = val(child_local(numPr, "numId"));
      ilvl = std::atoi(val(child_local(numPr, "ilvl")).c_str());
    } else {
      // List styles carry their numbering; follow basedOn a few steps.
      const Style* s = st;
      // At most 8 basedOn steps, which also ends a cycle of styles based on each other.
      for (int hops = 0; s && hops < 8; ++hops) {
        if (!s->numId.empty()) {
          numId = s->numId;
          ilvl = s->ilvl;
          break;
        }
        s = style(s->basedOn);
      }
    }
    // numId "0" switches numbering off.
    if (numId == "0") numId.clear();
    // Levels are kept to 0..8, so lists nest at most 9 deep.
    ilvl = std::clamp(ilvl, 0, 8);

    std::vector<Inline> inlines;
    bool hasContent = false;
    inlineChildren(p, ctx, false, false, std::string(), inlines, hasContent);
    // A paragraph without text, note reference or picture is dropped; line breaks alone do not
    // count as content.
    if (!hasContent) return;
    std::string content = renderInlines(inlines);

    // A numbered paragraph with a heading style is rendered as a heading, not a list item.
    if (!numId.empty() && heading == 0) {
      bool ordered = false;
      auto it = numbering_.find(numId);
      if (it != numbering_.end()) {
        auto lv = it->second.find(ilvl);
        ordered = lv != it->second.end() && lv->second;
      }
      // Example: ilvl 1 gives depth 2. With one list open, closeLists keeps it; the loop opens an
      // <li> in it if none is open, nests a second list inside, and the paragraph becomes that
      // list's first item.
      size_t depth = static_cast<size_t>(ilvl) + 1;
      closeLists(c, out, depth);
      // At the same depth but of the other kind, that list is closed so one of the right kind
      // opens.
      if (c.lists.size() == depth && (c.lists.back().ordered != ordered)) closeLists(c, out, depth - 1);
      while (c.lists.size() < depth) {
        if (!c.lists.empty() && !c.lists.back().itemOpen) {
          out += "<li>";
          c.lists.back().itemOpen = true;
        }
        // The innermost new list takes this paragraph's kind; intermediate levels take their own
        // level's kind, and are unordered when it is unknown.
        bool o = c.lists.size() + 1 == depth ? ordered : false;
        if (c.lists.size() + 1 < depth && it != numbering_.end()) {
          auto lv = it->second.find(static_cast<int>(c.lists.size()));
          o = lv != it->second.end() && lv->second;
        }
        out += o ? "<ol>" : "<ul>";
        c.lists.push_back({numId, o, false});
      }
      // The previous item at this depth closes; the new one stays open so a deeper list can nest
      // in it.
      if (c.lists.back().itemOpen) out += "</li>";
      out += "<li>" + content;
      c.lists.back().itemOpen = true;
      return;
    }
    // A plain paragraph or heading ends all open lists.
    closeLists(c, out, 0);
    if (heading) {
      std::string tag = "h" + std::to_string(heading);
      out += "<" + tag + ">" + content + "</" + tag + ">";
    } else {
      out += "<p>" + content + "</p>";
    }
  }

  void table(const pugi::xml_node& tbl, const PartContext& ctx, std::string& out) {
    out += "<table>";
    bool inHead = false, inBody = false, sawBody = false;
    for (pugi::xml_node tr : tbl.children()) {
      if (!is(tr, "tr")) continue;
      bool header = toggle_on(child_local(child_local(tr, "trPr"), "tblHeader"));
      // Leading header rows form the thead; later ones stay header cells in the body.
      if (header && !sawBody) {
        if (!inHead) {
          out += "<thead>";
          inHead = true;
        }
      } else if (!inBody) {
        if (inHead) out += "</thead>";
        inHead = false;
        out += "<tbody>";
        inBody = sawBody = true;
      }
      const char* cell = header ? "th" : "td";
      out += "<tr>";
      for (pugi::xml_node tc : tr.children()) {
        // A cell wrapped in a content control is unwrapped to its tc.
        if (is(tc, "sdt")) tc = child_local(child_local(tc, "sdtContent"), "tc");
        if (!is(tc, "tc")) continue;
        pugi::xml_node tcPr = child_local(tc, "tcPr");
        pugi::xml_node vMerge = child_local(tcPr, "vMerge");
        // A missing or invalid gridSpan gives 0 and no colspan.
        int span = std::atoi(val(child_local(tcPr, "gridSpan")).c_str());
        out += std::string("<") + cell;
        if (span > 1) out += " colspan=\"" + std::to_string(span) + "\"";
        out += ">";
        // A vertically merged continuation cell stays empty so the columns keep their places.
        bool continuation = vMerge && val(vMerge) != "restart";
        // The cell is rendered as its own block container, so lists inside it close within the
        // cell.
        if (!continuation) blocks(tc, ctx, out);
        out += std::string("</") + cell + ">";
      }
      out += "</tr>";
    }
    if (inHead) out += "</thead>";
    if (inBody) out += "</tbody>";
    out += "</table>";
  }

  // ---- Inline level -----------------------------------------------------

  void inlineChildren(const pugi::xml_node& parent, const PartContext& ctx, bool bold, bool italic,
                      const std::string& link, std::vector<Inline>& out, bool& hasContent) {
    for (pugi::xml_node n : parent.children()) {
      if (n.type() != pugi::node_element) continue;
      const char* name = local_name(n);
      if (std::strcmp(name, "r") == 0) {
        runContent(n, ctx, bold, italic, link, out, hasContent);
      } else if (std::strcmp(name, "hyperlink") == 0) {
        std::string target;
        // The qualified r:id is tried first, then an attribute with local name id.
        std::string rid = n.attribute("r:id").value();
        if (rid.empty()) rid = attr_local(n, "id").value();
        if (!rid.empty()) {
          auto it = ctx.rels.find(rid);
          if (it != ctx.rels.end()) target = it->second.target;
        }
        std::string anchor = attr_local(n, "anchor").value();
        // An anchor-only hyperlink gives "#anchor"; an unresolved id without an anchor gives an
        // empty link, which renders as plain text.
        if (!anchor.empty()) target += "#" + anchor;
        inlineChildren(n, ctx, bold, italic, target, out, hasContent);
      } else if (std::strcmp(name, "del") == 0 || std::strcmp(name, "moveFrom") == 0 ||
                 std::strcmp(name, "pPr") == 0) {
        // Deleted text and paragraph properties contribute nothing.
      } else if (std::strcmp(name, "sdt") == 0) {
        inlineChildren(child_local(n, "sdtContent"), ctx, bold, italic, link, out, hasContent);
      } else if (std::strcmp(name, "fldSimple") == 0 && link.empty()) {
        std::string target = hyperlink_field_target(attr_local(n, "instr").value());
        inlineChildren(n, ctx, bold, italic, target, out, hasContent);
      } else {
        // ins, smartTag, fldSimple, customXml, moveTo, bdo, dir ...: their runs count.
        inlineChildren(n, ctx, bold, italic, link, out, hasContent);
      }
    }
  }

  // The link of the innermost HYPERLINK field whose result is being read.
  std::string fieldLink() const {
    // Searches from the innermost field outwards, so a non-link field nested in a HYPERLINK result
    // does not hide its link.
    for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
      if (it->result && !it->link.empty()) return it->link;
    return {};
  }

  // Complex fields form a stack: begin pushes, separate marks the top as showing its result and
  // parses its gathered instruction, end pops.
  void fieldChar(const pugi::xml_node& n) {
    std::string type = attr_local(n, "fldCharType").value();
    if (type == "begin") {
      // Beyond 64 nested fields, further begins are only counted, and their ends undo that count
      // before any tracked field is popped.
      if (fields_.size() < kMaxOpenFields) fields_.emplace_back();
      else ++ignoredFields_;
    } else if (type == "separate") {
      // While a field is ignored, separate changes nothing, so an ignored field never supplies a
      // link.
      if (ignoredFields_ == 0 && !fields_.empty() && !fields_.back().result) {
        fields_.back().result = true;
        fields_.back().link = hyperlink_field_target(fields_.back().instr);
      }
    } else if (type == "end") {
      if (ignoredFields_ > 0) --ignoredFields_;
      else if (!fields_.empty()) fields_.pop_back();
    }
  }

  void runContent(const pugi::xml_node& r, const PartContext& ctx, bool bold, bool italic,
                  const std::string& outerLink, std::vector<Inline>& out, bool& hasContent) {
    // An enclosing hyperlink element wins over a field link.
    std::string link = outerLink.empty() ? fieldLink() : outerLink;
    pugi::xml_node rPr = child_local(r, "rPr");
    // Only direct run properties change bold and italic, and only when present; run formatting
    // from styles is not read.
    if (pugi::xml_node b = child_local(rPr, "b")) bold = toggle_on(b);
    if (pugi::xml_node i = child_local(rPr, "i")) italic = toggle_on(i);
    auto text = [&](std::string s) {
      if (s.empty()) return;
      hasContent = true;
      // Merging runs of identical formatting and link saves renderInlines from closing and
      // reopening tags between them.
      if (!out.empty() && out.back().kind == Inline::Text && out.back().bold == bold &&
          out.back().italic == italic && out.back().link == link) {
        out.back().text += s;
      } else {
        out.push_back(Inline{Inline::Text, std::move(s), bold, italic, link});
      }
    };
    for (pugi::xml_node n : r.children()) {
      if (n.type() != pugi::node_element) continue;
      const char* name = local_name(n);
      if (std::strcmp(name, "t") == 0) {
        text(n.text().get());
      } else if (std::strcmp(name, "fldChar") == 0) {
        fieldChar(n);
        // The link is refreshed after each field character, so text after a separate in the same
        // run already carries the field's link.
        link = outerLink.empty() ? fieldLink() : outerLink;
      } else if (std::strcmp(name, "instrText") == 0) {
        // Only the innermost tracked field gathers instruction text, before its separate; the
        // check comes before appending, so the total can pass 4096 bytes by one instrText.
        if (ignoredFields_ == 0 && !fields_.empty() && !fields_.back().result &&
            fields_.back().instr.size() < kMaxInstrBytes)
          fields_.back().instr += n.text().get();
      } else if (std::strcmp(name, "tab") == 0) {
        text("\t");
      } else if (std::strcmp(name, "noBreakHyphen") == 0) {
        text("-");
      } else if (std::strcmp(name, "br") == 0 || std::strcmp(name, "cr") == 0) {
        std::string type = attr_local(n, "type").value();
        // Page and column breaks are dropped; only line breaks become <br />.
        if (type.empty() || type == "textWrapping")
          out.push_back(Inline{Inline::Break, {}, bold, italic, link});
      } else if (std::strcmp(name, "footnoteReference") == 0 || std::strcmp(name, "endnoteReference") == 0) {
        std::string kind = name[0] == 'f' ? "footnote" : "endnote";
        std::string id = attr_local(n, "id").value();
        // Each note is listed once, on its first reference; the key joins kind and id, so a
        // footnote and an endnote may share an id.
        if (seenNotes_.insert(kind + ":" + id).second) noteOrder_.push_back({kind, id});
        std::string eid = escape(id, true);
        hasContent = true;
        out.push_back(Inline{Inline::NoteRef,
                             "<sup><a href=\"#" + kind + "-" + eid + "\" id=\"" + kind + "-ref-" + eid + "\">[" +
                                 escape(id) + "]</a></sup>",
                             bold, italic, link});
      } else if (std::strcmp(name, "drawing") == 0 || std::strcmp(name, "pict") == 0 ||
                 std::strcmp(name, "object") == 0) {
        images(n, ctx, bold, italic, link, out, hasContent);
      } else if (std::strcmp(name, "AlternateContent") == 0) {
        // Prefer the fallback picture over the choice, to avoid duplicates.
        pugi::xml_node pick = child_local(n, "Fallback");
        if (!pick) pick = child_local(n, "Choice");
        images(pick, ctx, bold, italic, link, out, hasContent);
      }
    }
  }

  void images(const pugi::xml_node& node, const PartContext& ctx, bool bold, bool italic,
              const std::string& link, std::vector<Inline>& out, bool& hasContent) {
    // Depth-first over the drawing: docPr carries the description, blip or
    // imagedata the picture.
    std::string alt;
    // An explicit stack with children pushed in reverse visits them in document order without
    // recursion, so a deep drawing does not grow the call stack.
    std::vector<pugi::xml_node> stack{node};
    std::vector<std::string> ids;
    while (!stack.empty()) {
      pugi::xml_node n = stack.back();
      stack.pop_back();
      if (is(n, "docPr")) {
        // The last docPr in document order gives the alternative text for every picture of this
        // drawing.
        alt = attr_local(n, "descr").value();
      } else if (is(n, "blip")) {
        std::string id = n.attribute("r:embed").value();
        if (id.empty()) id = attr_local(n, "embed").value();
        if (!id.empty()) ids.push_back(id);
      } else if (is(n, "imagedata")) {
        std::string id = n.attribute("r:id").value();
        if (id.empty()) id = attr_local(n, "id").value();
        if (!id.empty()) ids.push_back(id);
        if (alt.empty()) alt = n.attribute("o:title").value();
      }
      std::vector<pugi::xml_node> kids;
      for (pugi::xml_node k : n.children())
        if (k.type() == pugi::node_element) kids.push_back(k);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    for (const std::string& id : ids) {
      auto rel = ctx.rels.find(id);
      // Linked pictures, unknown ids and unreadable parts are skipped.
      if (rel == ctx.rels.end() || rel->second.external) continue;
      const Picture* picture = this->picture(rel->second.target);
      if (!picture) continue;
      const std::string& source = picture->source;
      std::string html = "<img src=\"" + escape(source, true) + "\"";
      if (!alt.empty()) html += " alt=\"" + escape(alt, true) + "\"";
      html += " />";
      hasContent = true;
      out.push_back(Inline{Inline::Image, std::move(html), bold, italic, link});
    }
  }

  // The picture part's source, read and encoded on its first reference. Each
  // later reference repeats the whole data address in the text, so it is
  // counted against the document's expansion budget.
  const Picture* picture(const std::string& target) {
    auto it = pictureCache_.find(target);
    if (it != pictureCache_.end()) {
      pkg_.zip().charge(it->second.bytes, target);
      return &it->second;
    }
    auto bytes = pkg_.zip().read(target);
    if (!bytes) return nullptr;
    // The content type comes from the file: written as a valid link target.
    std::string source = link_target("data:" + pkg_.contentType(target) + ";base64,") + base64_encode(*bytes);
    // The size of the full data address, taken before a token may replace it, so later repeats are
    // charged for the real text.
    uint64_t size = source.size();
    if (pictures_) {
      pictures_->sources.push_back(std::move(source));
      // With a DocxPictures, the cache keeps the token and the data address sits in sources at the
      // token's index.
      source = picture_token(pictures_->nonce, pictures_->sources.size() - 1);
    }
    return &pictureCache_.emplace(target, Picture{std::move(source), size}).first->second;
  }

  // Keeps at most one open <a>, <strong> and <em>, nested in that order; a change of link first
  // closes all formatting, so tags always nest.
  std::string renderInlines(const std::vector<Inline>& inlines) {
    std::string out;
    std::string link;
    bool bold = false, italic = false, inLink = false;
    auto closeFormat = [&] {
      if (italic) out += "</em>";
      if (bold) out += "</strong>";
      bold = italic = false;
    };
    for (const Inline& in : inlines) {
      if (in.link != link) {
        closeFormat();
        if (inLink) out += "</a>";
        inLink = !in.link.empty();
        link = in.link;
        if (inLink) out += "<a href=\"" + escape(link, true) + "\">";
      }
      // A change of bold closes both tags, since em sits inside strong; italic alone turning off
      // closes only </em>.
      if (in.bold != bold) {
        closeFormat();
      } else if (in.italic != italic && italic) {
        out += "</em>";
        italic = false;
      }
      if (in.bold && !bold) {
        out += "<strong>";
        bold = true;
      }
      if (in.italic && !italic) {
        out += "<em>";
        italic = true;
      }
      // Image and note-reference items hold ready HTML and are written unescaped; text is escaped.
      switch (in.kind) {
        case Inline::Text: escape_into(out, in.text, false); break;
        case Inline::Break: out += "<br />"; break;
        default: out += in.text;
      }
    }
    closeFormat();
    if (inLink) out += "</a>";
    return out;
  }

  OoxmlPackage pkg_;
  DocxPictures* pictures_;
  std::map<std::string, Style> styles_;
  std::map<std::string, std::map<int, bool>> numbering_;
  std::vector<std::unique_ptr<pugi::xml_document>> noteDocs_;
  std::map<std::string, NoteBody> footnotes_, endnotes_;
  std::vector<Note> noteOrder_;
  std::set<std::string> seenNotes_;
  // Complex fields (fldChar begin / separate / end) open at this point of
  // the text; their instructions and, once separated, their link target.
  struct Field {
    std::string instr;
    bool result = false;
    std::string link;
  };
  static constexpr size_t kMaxOpenFields = 64;
  static constexpr size_t kMaxInstrBytes = 4096;
  std::vector<Field> fields_;
  size_t ignoredFields_ = 0;
  // A picture part referenced more than once is encoded once.
  std::map<std::string, Picture> pictureCache_;
};

}  // namespace

std::string docx_to_html(std::string_view bytes) { return DocxReader(bytes, nullptr).run(); }

std::string docx_to_html(std::string_view bytes, DocxPictures& pictures) {
  // The nonce is drawn once per DocxPictures from two random 32-bit values as 16 hex digits, so
  // picture tokens are unlikely to occur in the document's own text.
  if (pictures.nonce.empty()) {
    std::random_device rd;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    pictures.nonce = buf;
  }
  return DocxReader(bytes, &pictures).run();
}

std::string restore_pictures(const std::string& markdown, const DocxPictures& pictures) {
  // Without pictures the Markdown comes back unchanged.
  if (pictures.sources.empty()) return markdown;
  const std::string prefix = "orlinde-picture-" + pictures.nonce + "-";
  std::string out;
  out.reserve(markdown.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = markdown.find(prefix, pos);
    if (hit == std::string::npos) break;
    size_t digits = hit + prefix.size(), end = digits;
    while (end < markdown.size() && std::isdigit(static_cast<unsigned char>(markdown[end]))) ++end;
    // No digits give SIZE_MAX, which fails the range check below.
    size_t index = end > digits ? std::strtoull(markdown.c_str() + digits, nullptr, 10) : SIZE_MAX;
    // A match needs digits, a '-' and an index in range. Example: with one source, prefix + "0-"
    // is replaced by sources[0], while prefix + "3-" is copied as written.
    if (end < markdown.size() && markdown[end] == '-' && index < pictures.sources.size()) {
      out.append(markdown, pos, hit - pos);
      // Each insertion is checked against kMaxMarkdownBytes, since a picture referenced many times
      // repeats its whole data address.
      if (out.size() + pictures.sources[index].size() > kMaxMarkdownBytes)
        throw DocumentError("DOCX 文件转换后的文本过大 (图片)", "DOCUMENT_TOO_LARGE");
      out += pictures.sources[index];
      pos = end + 1;
    } else {
      // A non-match copies through the prefix and searches on from there, so the same hit is never
      // found twice.
      out.append(markdown, pos, digits - pos);
      pos = digits;
    }
  }
  out.append(markdown, pos, std::string::npos);
  return out;
}

}  // namespace orlinde
