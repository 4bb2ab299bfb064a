#!/usr/bin/env python3
"""Writes the hostile documents of the conversion tests and fuzz seeds.

Each one is small on disk and built to cost far more than its size when
read naively; the conversion must read or refuse each within its budget.
Classes: pathological names and attribute values, deep and wide nesting,
amplification through references.

  docx/hostile-heading-spaces.docx   style ids "heading" + 65,000 spaces (+ "1")
  docx/hostile-nested-tables.docx    tables nested 40 deep, three cells a level
  docx/hostile-picture-refs.docx     one 60 KB picture drawn 4,000 times
  docx/hostile-names.docx            a 60 KB element name, 20,000 attributes,
                                     a 60 KB link target of "a/" segments, a
                                     HYPERLINK field with a huge instruction
  xlsx/hostile-shared-refs.xlsx      12,000 cells naming one 60 KB string
  xlsx/hostile-sparse-sheets.xlsx    100 sheets of rows with cells A and XFD
  xlsx/hostile-names.xlsx            60 KB sheet name, a cell with 20,000
                                     attributes, a 60 KB cell type, a 60 KB number
  xlsx/hostile-values.xlsx           a 60 KB cell reference
  html_md/hostile-nested-tables.html tables nested 40 deep
  html_md/hostile-blockquotes.html   300 nested blockquotes over 2,000 lines
  html_md/hostile-base-refs.html     a 60 KB base address behind 20,000 empty
                                     links
  html_md/hostile-attributes.html    a 200-byte base address behind 5,000
                                     links, a long href of dot segments, 5,000
                                     attributes, a long class
  pdf/hostile-xobject-fanout.pdf     forms nested 12 deep, each drawing the
                                     next 10 times
  pdf/hostile-deep-arrays.pdf        20,000 nested arrays in a page

Entries above 64 KiB are padded with a comment of random letters so that
they stay under the 100:1 expansion ratio the reader enforces: the seeds
reach the parsers instead of stopping at the container.
"""
import os
import random
import zlib
import zipfile
import io

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
W = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
     'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
     'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
     'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"')
MAIN = ('xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"')
rng = random.Random(20261213)


def pad_ratio(xml):
    """Appends a comment of random letters until deflate stays under 90:1."""
    data = xml.encode() if isinstance(xml, str) else xml
    if len(data) <= 64 * 1024:
        return data
    while len(data) / len(zlib.compress(data, 9)) > 90:
        data += ("<!--" + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(4096)) + "-->").encode()
    return data


def write_zip(path, entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, data, stored in entries:
            data = data.encode() if isinstance(data, str) else data
            if not stored:
                data = pad_ratio(data)
            z.writestr(zipfile.ZipInfo(name), data,
                       compress_type=zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)
    write(path, buf.getvalue())


def write(path, data):
    full = os.path.join(CORPUS, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def rels(items):
    return ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            + "".join('<Relationship Id="%s" Type="%s%s" Target="%s"%s/>' % (i, REL, t, target,
                      ' TargetMode="External"' if ext else "") for i, t, target, ext in items)
            + "</Relationships>")


def docx(path, body, styles=None, extra_rels=(), media=(), stored_document=False):
    doc = '<?xml version="1.0" encoding="UTF-8"?><w:document %s><w:body>%s</w:body></w:document>' % (W, body)
    entries = [
        ("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
         'content-types"><Default Extension="xml" ContentType="application/xml"/>'
         '<Default Extension="png" ContentType="image/png"/></Types>', False),
        ("_rels/.rels", rels([("rId1", "officeDocument", "word/document.xml", False)]), False),
        ("word/_rels/document.xml.rels", rels([("rId1", "styles", "styles.xml", False)] + list(extra_rels)), False),
        ("word/styles.xml", '<?xml version="1.0"?><w:styles %s>%s</w:styles>' % (W, styles or ""), False),
        ("word/document.xml", doc, stored_document),
    ]
    entries += [(name, data, False) for name, data in media]
    write_zip(path, entries)


def p(runs, style=None):
    ppr = '<w:pPr><w:pStyle w:val="%s"/></w:pPr>' % style if style is not None else ""
    return "<w:p>%s%s</w:p>" % (ppr, runs)


def r(text):
    return '<w:r><w:t xml:space="preserve">%s</w:t></w:r>' % text


def docx_seeds():
    spaces = " " * 65000
    docx("docx/hostile-heading-spaces.docx",
         p(r("Title"), "heading" + spaces + "1") + p(r("Body"), "heading" + spaces) + p(r("End")),
         styles='<w:style w:styleId="x"><w:name w:val="heading%s2"/></w:style>' % spaces,
         stored_document=True)

    def table(level):
        if level == 0:
            return p(r("core"))
        cells = "".join("<w:tc>%s</w:tc>" % p(r("L%d.%d" % (level, i))) for i in range(2))
        return "<w:tbl><w:tr>%s<w:tc>%s</w:tc></w:tr></w:tbl>" % (cells, table(level - 1))
    docx("docx/hostile-nested-tables.docx", table(40) + p(r("after")))

    drawing = '<w:r><w:drawing><a:blip r:embed="rId9"/></w:drawing></w:r>'
    picture = bytes([0x89]) + b"PNG\r\n\x1a\n" + bytes(rng.randrange(256) for _ in range(60 * 1024))
    docx("docx/hostile-picture-refs.docx", p(drawing * 4000),
         extra_rels=[("rId9", "image", "media/p.png", False)], media=[("word/media/p.png", picture)])

    name = "w:" + "n" * 60000
    attrs = " ".join('a%d="v"' % i for i in range(20000))
    target = "http://example.com/" + "a/" * 30000 + "../" * 100 + "x"
    instr = "HYPERLINK \"" + "\\\\" * 20000 + "\" " + "\\o \"t\" " * 2000
    body = (p("<%s>%s</%s>" % (name, r("inside"), name)) +
            p('<w:r %s><w:t>many</w:t></w:r>' % attrs) +
            p('<w:hyperlink r:id="rId8">%s</w:hyperlink>' % r("long")) +
            p('<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>%s</w:instrText></w:r>'
              '<w:r><w:fldChar w:fldCharType="separate"/></w:r>%s<w:r><w:fldChar w:fldCharType="end"/></w:r>'
              % (instr, r("field"))) +
            p('<w:r><w:fldChar w:fldCharType="begin"/></w:r>' * 5000 + r("unclosed")))
    docx("docx/hostile-names.docx", body, extra_rels=[("rId8", "hyperlink", target, True)])


def xlsx(path, sheets, shared=None):
    wb = '<?xml version="1.0"?><workbook %s><sheets>' % MAIN
    items = []
    entries = []
    for i, (name, data) in enumerate(sheets, 1):
        wb += '<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (name, i, i)
        items.append(("rId%d" % i, "worksheet", "worksheets/sheet%d.xml" % i, False))
        entries.append(("xl/worksheets/sheet%d.xml" % i,
                        '<?xml version="1.0"?><worksheet %s><sheetData>%s</sheetData></worksheet>' % (MAIN, data),
                        False))
    wb += "</sheets></workbook>"
    items.append(("rIdS", "sharedStrings", "sharedStrings.xml", False))
    entries += [("xl/workbook.xml", wb, False), ("xl/_rels/workbook.xml.rels", rels(items), False),
                ("_rels/.rels", rels([("rId1", "officeDocument", "xl/workbook.xml", False)]), False)]
    if shared is not None:
        entries.append(("xl/sharedStrings.xml", '<?xml version="1.0"?><sst %s>%s</sst>' % (MAIN, shared), False))
    write_zip(path, entries)


def xlsx_seeds():
    big = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(60000))
    rows = "".join('<row r="%d">%s</row>' % (i + 1, "".join('<c r="%s%d" t="s"><v>0</v></c>' % (c, i + 1)
                                                              for c in "ABCDEFGHIJKL")) for i in range(1000))
    xlsx("xlsx/hostile-shared-refs.xlsx", [("S", rows)], "<si><t>%s</t></si>" % big)

    sparse = "".join('<row r="%d"><c r="A%d"><v>1</v></c><c r="XFD%d"><v>2</v></c></row>' % (i, i, i)
                     for i in range(1, 120))
    xlsx("xlsx/hostile-sparse-sheets.xlsx", [("S%d" % i, sparse) for i in range(100)])

    attrs = " ".join('x%d="1"' % i for i in range(20000))
    data = ('<row r="1"><c r="A1" %s t="inlineStr"><is><t>wide</t></is></c>'
            '<c r="B1" t="%s"><v>1</v></c><c r="C1"><v>%s</v></c></row>' % (attrs, "s" * 60000, "7" * 60000))
    xlsx("xlsx/hostile-names.xlsx", [("N" * 60000, data)])
    data = '<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="%s"><v>1</v></c></row>' % ("A" + "9" * 60000)
    xlsx("xlsx/hostile-values.xlsx", [("V", data)], "<si><t>a</t></si>")


def html_seeds():
    def table(level):
        if level == 0:
            return "core"
        return "<table><tr><td>L%d.a</td><td>L%d.b</td><td>%s</td></tr></table>" % (level, level, table(level - 1))
    write("html_md/hostile-nested-tables.html", "<body>%s<p>after</p></body>" % table(40))
    write("html_md/hostile-blockquotes.html",
          "<body>" + "<blockquote>" * 300 + "<p>line</p>" * 2000 + "</blockquote>" * 300 + "</body>")
    base = "https://example.com/" + "b" * 60000 + "/"
    write("html_md/hostile-base-refs.html",
          '<head><base href="%s"></head><body>%s</body>' % (base, '<a href="">x</a>' * 20000))
    base = "https://example.com/" + "b" * 200 + "/"
    write("html_md/hostile-attributes.html",
          '<head><base href="%s"></head><body>%s<a href="%s">dots</a><p %s>wide</p>'
          '<pre class="%s"><code>x</code></pre></body>'
          % (base, '<a href="">x</a>' * 5000, "a/" * 10000 + "../" * 10000,
             " ".join('x%d="1"' % i for i in range(5000)), "language-" * 2000))


def pdf(objects):
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for num in sorted(objects):
        offsets[num] = len(out)
        body = objects[num]
        out += b"%d 0 obj\n" % num
        if isinstance(body, tuple):
            head, data = body
            out += b"<< %s /Length %d >>\nstream\n" % (head.encode(), len(data)) + data.encode() + b"\nendstream"
        else:
            out += body.encode()
        out += b"\nendobj\n"
    xref = len(out)
    count = max(objects) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % count
    for num in range(1, count):
        out += b"%010d 00000 n \n" % offsets[num] if num in offsets else b"0000000000 65535 f \n"
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (count, xref)
    return bytes(out)


def pdf_seeds():
    depth = 12
    objects = {
        1: "<< /Type /Catalog /Pages 2 0 R >>",
        2: "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /X 10 0 R >> >> "
           "/Contents 4 0 R >>",
        4: ("", "/X Do"),
        5: "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    }
    for level in range(depth):
        num = 10 + level
        if level == depth - 1:
            objects[num] = ("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F 5 0 R >> >>",
                            "BT /F 12 Tf 72 700 Td (x) Tj ET")
        else:
            objects[num] = ("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /X %d 0 R >> >>"
                            % (num + 1), " ".join(["/X Do"] * 10))
    write("pdf/hostile-xobject-fanout.pdf", pdf(objects))
    objects = {
        1: "<< /Type /Catalog /Pages 2 0 R >>",
        2: "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        3: "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Deep %s%s >>"
           % ("[" * 20000, "]" * 20000),
        4: ("", "BT /F 12 Tf (deep) Tj ET"),
    }
    write("pdf/hostile-deep-arrays.pdf", pdf(objects))


docx_seeds()
xlsx_seeds()
html_seeds()
pdf_seeds()
