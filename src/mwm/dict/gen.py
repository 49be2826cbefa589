#!/usr/bin/env python3
"""Writes the raw starter dictionary of the mwm LZ engine: exactly 262,144 bytes of the
kinds of data people archive (English prose, markup, JSON, C and C++, scripts, file magics,
UTF-8 text in several scripts), made from the word lists below by a fixed pseudo-random
walk. The output depends on nothing but this file, so it can always be made again.

The stored stream built from it is a format constant: once frozen, never change this file
in a way that changes its output."""
import sys

SIZE = 262144


class Rng:
    """A 64-bit xorshift, so the walk does not depend on the Python version."""

    def __init__(self, seed):
        self.x = (seed * 0x9E3779B97F4A7C15 + 1) & 0xFFFFFFFFFFFFFFFF

    def next(self):
        x = self.x
        x ^= (x << 13) & 0xFFFFFFFFFFFFFFFF
        x ^= x >> 7
        x ^= (x << 17) & 0xFFFFFFFFFFFFFFFF
        self.x = x
        return x >> 11

    def below(self, n):
        return self.next() % n

    def pick(self, seq):
        return seq[self.below(len(seq))]


def words(s):
    return s.split()


ART = words("the the the a a an this that each every some any no all")
PREP = words("of of of in in in to to for for on with with at by from about into over after under between through during without within across against")
CONJ = words("and and and but or so because while although when if unless until since")
PRON = words("it it they we you he she this that these those which who")
NOUN = words("""time year people way day man woman child world life hand part place case week company
system program question work government number night point home water room mother area money story
fact month lot right study book eye job word business issue side kind head house service friend father
power hour game line end member law car city community name president team minute idea kid body
information back parent face others level office door health person art war history party result
change morning reason research girl guy moment air teacher force education file folder archive data
server client user password key message list table value page size version window screen button menu
report source image picture network address memory disk drive record error option setting state
order group family country market price product process problem question answer letter paper road
field village river mountain language music science nature energy method model project design test
""")
ADJ = words("""good new first last long great little own other old right big high different small large next
early young important few public bad same able free full simple safe secure open closed empty clear
certain possible available local private special whole real best better strong easy hard late short
main major recent single common human social political national natural final current general
""")
VERB = words("""is was are were has had have be been do does did will would can could should may might must
make made take took give gave find found think know knew see saw come came go went get got use used
keep kept tell told ask asked work worked seem seemed feel felt try tried leave left call called need
needed become became show showed mean meant put set bring brought begin began write wrote read run
ran move moved live lived believe hold held happen happened include included continue continued
change changed lead led understand understood follow followed stop stopped create created open opened
close closed save saved extract extracted compress compressed select selected
""")
ADV = words("also only just still even now then there here well very often always never again already perhaps usually quickly really almost soon")
COMMON = words("""the of and to a in is it you that he was for on are with as I his they be at one have
this from or had by hot word but what some we can out other were all there when up use your how said an
each she which do their time if will way about many then them write would like so these her long make
thing see him two has look more day could go come did number sound no most people my over know water
than call first who may down side been now find any new work part take get place made live where after
back little only round man year came show every good me give our under name very through just form
sentence great think say help low line differ turn cause much mean before move right boy old too same
tell does set three want air well also play small end put home read hand port large spell add even
land here must big high such follow act why ask men change went light kind off need house picture try
us again animal point mother world near build self earth father head stand own page should country
found answer school grow study still learn plant cover food sun four between state keep eye never last
let thought city tree cross farm hard start might story saw far sea draw left late run while press
close night real life few north open seem together next white children begin got walk example ease
paper group always music those both mark often letter until mile river car feet care second book carry
took science eat room friend began idea fish mountain stop once base hear horse cut sure watch color
face wood main enough plain girl usual young ready above ever red list though feel talk bird soon body
dog family direct pose leave song measure door product black short numeral class wind question happen
complete ship area half rock order fire south problem piece told knew pass since top whole king space
heard best hour better true during hundred five remember step early hold west ground interest reach
fast verb sing listen six table travel less morning ten simple several vowel toward war lay against
pattern slow center love person money serve appear road map rain rule govern pull cold notice voice
unit power town fine certain fly fall lead cry dark machine note wait plan figure star box noun field
rest correct able pound done beauty drive stood contain front teach week final gave green oh quick
develop ocean warm free minute strong special mind behind clear tail produce fact street inch multiply
nothing course stay wheel full force blue object decide surface deep moon island foot system busy test
record boat common gold possible plane stead dry wonder laugh thousand ago ran check game shape equate
miss brought heat snow tire bring yes distant fill east paint language among grand ball yet wave drop
heart am present heavy dance engine position arm wide sail material size vary settle speak weight
general ice matter circle pair include divide syllable felt perhaps pick sudden count square reason
length represent art subject region energy hunt probable bed brother egg ride cell believe fraction
forest sit race window store summer train sleep prove lone leg exercise wall catch mount wish sky
board joy winter sat written wild instrument kept glass grass cow job edge sign visit past soft fun
bright gas weather month million bear finish happy hope flower clothe strange gone jump baby eight
village meet root buy raise solve metal whether push seven paragraph third shall held hair describe
cook floor either result burn hill safe cat century consider type law bit coast copy phrase silent
tall sand soil roll temperature finger industry value fight lie beat excite natural view sense ear
else quite broke case middle kill son lake moment scale loud spring observe child straight consonant
nation dictionary milk speed method organ pay age section dress cloud surprise quiet stone tiny climb
cool design poor lot experiment bottom key iron single stick flat twenty skin smile crease hole trade
melody trip office receive row mouth exact symbol die least trouble shout except wrote seed tone join
suggest clean break lady yard rise bad blow oil blood touch grew cent mix team wire cost lost brown
wear garden equal sent choose fell fit flow fair bank collect save control decimal gentle woman
captain practice separate difficult doctor please protect noon whose locate ring character insect
caught period indicate radio spoke atom human history effect electric expect crop modern element hit
student corner party supply bone rail imagine provide agree thus capital won't chair danger fruit rich
thick soldier process operate guess necessary sharp wing create neighbor wash bat rather crowd corn
compare poem string bell depend meat rub tube famous dollar stream fear sight thin triangle planet
hurry chief colony clock mine tie enter major fresh search send yellow gun allow print dead spot desert
suit current lift rose continue block chart hat sell success company subtract event particular deal
swim term opposite wife shoe shoulder spread arrange camp invent cotton born determine quart nine
truck noise level chance gather shop stretch throw shine property column molecule select wrong gray
repeat require broad prepare salt nose plural anger claim continent oxygen sugar death pretty skill
women season solution magnet silver thank branch match suffix especially fig afraid huge sister steel
discuss forward similar guide experience score apple bought led pitch coat mass card band rope slip
win dream evening condition feed tool total basic smell valley nor double seat arrive master track
parent shore division sheet substance favor connect post spend chord fat glad original share station
dad bread charge proper bar offer segment slave duck instant market degree populate chick dear enemy
reply drink occur support speech nature range steam motion path liquid log meant quotient teeth shell
neck""")
NAMES = words("Alice Bob Carol David Emma Frank Grace Henry Isabel James Karen Louis Maria Nora Oliver Paul Rachel Samuel Thomas Victoria William")
PLACES = words("London Paris Berlin Madrid Rome Vienna Prague Warsaw Dublin Lisbon Oslo Stockholm Helsinki Amsterdam Brussels Zurich Tokyo Toronto Sydney Chicago Boston Seattle Denver Austin")
MONTHS = words("January February March April May June July August September October November December")
DAYS = words("Monday Tuesday Wednesday Thursday Friday Saturday Sunday")


def sentence(r):
    def np():
        s = r.pick(ART) + " "
        if r.below(3) == 0:
            s += r.pick(ADJ) + " "
        s += r.pick(NOUN)
        if r.below(4) == 0:
            s += " " + r.pick(PREP) + " " + r.pick(ART) + " " + r.pick(NOUN)
        return s

    k = r.below(9)
    if k == 0:
        s = r.pick(NAMES) + " " + r.pick(VERB) + " " + np()
    elif k == 1:
        s = r.pick(PRON) + " " + r.pick(VERB) + " " + r.pick(ADV) + " " + np()
    elif k == 2:
        s = "In " + r.pick(MONTHS) + " " + str(1900 + r.below(126)) + ", " + np() + " " + r.pick(VERB) + " " + np()
    elif k == 3:
        s = np() + " " + r.pick(VERB) + " " + np() + " " + r.pick(CONJ) + " " + r.pick(PRON) + " " + r.pick(VERB) + " " + np()
    elif k == 4:
        s = " ".join(r.pick(COMMON) for _ in range(4 + r.below(10)))
    elif k == 5:
        s = "On " + r.pick(DAYS) + " " + r.pick(NAMES) + " went " + r.pick(PREP) + " " + r.pick(PLACES) + " " + r.pick(CONJ) + " " + np() + " " + r.pick(VERB) + " " + r.pick(ADJ)
    elif k == 6:
        s = np() + " " + r.pick(PREP) + " " + np() + " " + r.pick(VERB) + " " + r.pick(ADJ)
    elif k == 7:
        s = r.pick(ADV) + " " + r.pick(PRON) + " " + r.pick(VERB) + " that " + np() + " " + r.pick(VERB) + " " + np()
    else:
        s = "There " + r.pick(["is", "was", "are", "were"]) + " " + np() + " " + r.pick(PREP) + " " + np()
    s = s[0].upper() + s[1:]
    return s + r.pick([".", ".", ".", ".", ",", "?", "!", ";", ":"])


def prose(r, budget):
    out = []
    n = 0
    while n < budget:
        para = " ".join(sentence(r) for _ in range(3 + r.below(6)))
        if r.below(5) == 0:
            para = "\n" + r.pick(["Chapter", "Section", "Part", "Note", "Introduction", "Summary"]) + " " + str(1 + r.below(20)) + "\n\n" + para
        out.append(para + "\n\n")
        n += len(out[-1])
    return "".join(out)


TAGS = words("div div div span span p p a a li ul ol table tr td th tbody thead img br hr h1 h2 h3 h4 section article header footer nav main form input button label select option textarea script style link meta title head body html strong em b i code pre blockquote figure figcaption iframe svg path g rect circle")
ATTRS = ["class", "id", "href", "src", "alt", "title", "style", "type", "name", "value", "width", "height", "rel", "target", "lang", "charset", "content", "data-id", "aria-label", "role", "placeholder", "onclick", "action", "method", "xmlns", "viewBox", "fill", "d"]
CLASSES = words("container row col content header footer nav menu item active hidden button btn btn-primary title text list link icon wrapper main sidebar card card-body modal form-group form-control table")
CSSPROPS = ["color", "background-color", "margin", "padding", "font-size", "font-family", "font-weight", "display", "position", "width", "height", "border", "border-radius", "text-align", "line-height", "top", "left", "right", "bottom", "z-index", "overflow", "opacity", "transition", "box-sizing", "flex", "justify-content", "align-items", "cursor"]
CSSVALS = ["0", "auto", "none", "block", "flex", "inline-block", "absolute", "relative", "100%", "1px solid #ccc", "#fff", "#000", "#333", "bold", "center", "pointer", "hidden", "0 auto", "10px", "16px", "1.5", "rgba(0, 0, 0, 0.5)", "sans-serif", "border-box", "all 0.3s ease"]


def markup(r, budget):
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n',
           '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>',
           "Document</title>\n<link rel=\"stylesheet\" href=\"style.css\">\n<script src=\"app.js\"></script>\n</head>\n<body>\n"]
    n = sum(map(len, out))
    while n < budget:
        k = r.below(5)
        if k == 0:
            sel = r.pick(["." + r.pick(CLASSES), "#" + r.pick(CLASSES), r.pick(TAGS), "." + r.pick(CLASSES) + " " + r.pick(TAGS)])
            s = sel + " {\n" + "".join("  " + r.pick(CSSPROPS) + ": " + r.pick(CSSVALS) + ";\n" for _ in range(2 + r.below(5))) + "}\n"
        elif k == 1:
            s = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24"><path d="M' + " ".join(str(r.below(24)) for _ in range(6)) + 'z" fill="currentColor"/></svg>\n'
        elif k == 2:
            s = '<item id="' + str(r.below(1000)) + '" name="' + r.pick(NOUN) + '">\n  <title>' + r.pick(ADJ).title() + " " + r.pick(NOUN) + "</title>\n  <link>https://www.example.com/" + r.pick(NOUN) + "/" + str(r.below(100)) + "</link>\n</item>\n"
        else:
            tag = r.pick(TAGS)
            attrs = ""
            for _ in range(r.below(3)):
                a = r.pick(ATTRS)
                v = r.pick(CLASSES) if a in ("class", "id") else ("https://www.example.com/" + r.pick(NOUN) + ".html" if a in ("href", "src", "action") else r.pick(NOUN))
                attrs += " " + a + '="' + v + '"'
            body = " ".join(r.pick(COMMON) for _ in range(r.below(8)))
            s = "<" + tag + attrs + ">" + body + "</" + tag + ">\n"
            if r.below(3) == 0:
                s = '<div class="' + r.pick(CLASSES) + '">\n  ' + s + "</div>\n"
        out.append(s)
        n += len(s)
    return "".join(out)


JKEYS = ["id", "name", "type", "value", "title", "description", "url", "created_at", "updated_at", "status", "data", "items", "count", "total", "version", "enabled", "user", "email", "size", "path", "tags", "error", "message", "code", "result", "key", "label", "date", "time", "price", "language", "children", "parent", "width", "height", "options", "config", "timeout", "host", "port"]


def jvalue(r, depth):
    k = r.below(9 if depth < 3 else 6)
    if k == 0:
        return str(r.below(100000))
    if k == 1:
        return r.pick(["true", "false", "null"])
    if k == 2:
        return '"' + r.pick(NOUN) + '"'
    if k == 3:
        return '"%04d-%02d-%02dT%02d:%02d:%02dZ"' % (2000 + r.below(26), 1 + r.below(12), 1 + r.below(28), r.below(24), r.below(60), r.below(60))
    if k == 4:
        return '"https://api.example.com/v1/' + r.pick(NOUN) + "s/" + str(r.below(9999)) + '"'
    if k == 5:
        return str(r.below(1000)) + "." + str(r.below(100))
    if k == 6:
        return "[" + ", ".join(jvalue(r, depth + 1) for _ in range(r.below(4))) + "]"
    return jobject(r, depth + 1)


def jobject(r, depth, indent=None):
    keys = []
    for _ in range(1 + r.below(5)):
        kk = r.pick(JKEYS)
        if kk not in keys:
            keys.append(kk)
    pad = "  " * (depth + 1)
    inner = (",\n").join(pad + '"' + kk + '": ' + jvalue(r, depth) for kk in keys)
    return "{\n" + inner + "\n" + "  " * depth + "}"


def json_text(r, budget):
    out = []
    n = 0
    while n < budget:
        s = jobject(r, 0) + "\n" if r.below(4) else '{"' + r.pick(JKEYS) + '":' + jvalue(r, 3) + ',"' + r.pick(JKEYS) + '":' + jvalue(r, 3) + "}\n"
        out.append(s)
        n += len(s)
    return "".join(out)


CKW = words("auto break case char const continue default do double else enum extern float for goto if inline int long register restrict return short signed sizeof static struct switch typedef union unsigned void volatile while bool true false nullptr class namespace template typename public private protected virtual override final constexpr noexcept explicit operator new delete this throw try catch using friend mutable static_cast reinterpret_cast const_cast dynamic_cast decltype concept requires co_await co_return")
CTYPES = ["int", "size_t", "uint8_t", "uint32_t", "uint64_t", "int64_t", "double", "bool", "char", "std::string", "std::vector<uint8_t>", "const char*", "void*", "std::string_view", "std::span<const uint8_t>"]
CIDS = ["buf", "len", "size", "count", "data", "result", "value", "index", "offset", "name", "path", "file", "error", "status", "flags", "mode", "ptr", "node", "next", "prev", "key", "table", "out", "in", "pos", "begin", "end", "first", "last", "ctx", "state", "options"]
CFUNCS = ["init", "read", "write", "open", "close", "parse", "encode", "decode", "update", "reset", "find", "insert", "remove", "create", "destroy", "copy", "compare", "append", "flush", "check", "process", "handle", "get_size", "set_value"]
INCLUDES = ["stdio.h", "stdlib.h", "string.h", "stdint.h", "stddef.h", "errno.h", "assert.h", "unistd.h", "fcntl.h", "sys/types.h", "sys/stat.h", "algorithm", "cstdint", "cstring", "memory", "string", "vector", "map", "unordered_map", "utility", "functional", "iostream", "stdexcept", "span", "optional"]


def code_c(r, budget):
    out = ["/*\n * Copyright (c) 2024 The Authors. All rights reserved.\n * Licensed under the Apache License, Version 2.0 (the \"License\");\n * you may not use this file except in compliance with the License.\n */\n",
           "".join("#include <" + h + ">\n" for h in INCLUDES), "\n" + " ".join(CKW) + "\n\n"]
    n = sum(map(len, out))
    while n < budget:
        k = r.below(6)
        fn = r.pick(CFUNCS) + "_" + r.pick(CIDS)
        a, b = r.pick(CIDS), r.pick(CIDS)
        if k == 0:
            s = "struct " + r.pick(NOUN) + "_" + r.pick(CIDS) + " {\n" + "".join("  " + r.pick(CTYPES) + " " + r.pick(CIDS) + ";\n" for _ in range(2 + r.below(5))) + "};\n\n"
        elif k == 1:
            s = "static " + r.pick(CTYPES) + " " + fn + "(" + r.pick(CTYPES) + " " + a + ", " + r.pick(CTYPES) + " " + b + ") {\n  if (" + a + " == NULL) {\n    return -1;\n  }\n  for (size_t i = 0; i < " + b + "; i++) {\n    " + a + "[i] = 0;\n  }\n  return 0;\n}\n\n"
        elif k == 2:
            s = "  if (" + a + " < " + str(r.below(256)) + " && " + b + " != nullptr) {\n    " + b + "->" + r.pick(CIDS) + " = " + a + ";\n  } else {\n    throw std::runtime_error(\"" + r.pick(ADJ) + " " + r.pick(NOUN) + "\");\n  }\n"
        elif k == 3:
            s = "#define " + (r.pick(CIDS) + "_" + r.pick(CIDS)).upper() + " " + str(r.below(65536)) + "\n"
        elif k == 4:
            s = "template <typename T>\n" + r.pick(["inline ", "static ", ""]) + "T " + fn + "(const std::vector<T>& " + a + ") {\n  T " + b + "{};\n  for (const auto& x : " + a + ") " + b + " += x;\n  return " + b + ";\n}\n\n"
        else:
            s = "  // " + sentence(r) + "\n  " + r.pick(CTYPES) + " " + a + " = " + fn + "(" + b + ", sizeof(" + b + "));\n  if (" + a + " < 0) return " + a + ";\n"
        out.append(s)
        n += len(s)
    return "".join(out)


PYKW = words("False None True and as assert async await break class continue def del elif else except finally for from global if import in is lambda nonlocal not or pass raise return try while with yield self print len range open str int dict list")
JSKW = words("function const let var return if else for while async await import export default class extends new this null undefined typeof instanceof document window console.log JSON.stringify Promise fetch addEventListener querySelector")
SHKW = words("if then else elif fi for do done while case esac function echo printf read local export set -euo pipefail cd mkdir rm cp mv ls grep sed awk find xargs tar gzip chmod")


def scripts(r, budget):
    out = ["#!/bin/sh\n", "#!/usr/bin/env bash\nset -euo pipefail\n", "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n",
           " ".join(PYKW) + "\n" + " ".join(JSKW) + "\n" + " ".join(SHKW) + "\n"]
    n = sum(map(len, out))
    while n < budget:
        k = r.below(3)
        a, b, fn = r.pick(CIDS), r.pick(CIDS), r.pick(CFUNCS)
        if k == 0:
            s = "def " + fn + "(" + a + ", " + b + "=None):\n    \"\"\"" + sentence(r) + "\"\"\"\n    if " + b + " is None:\n        " + b + " = []\n    for item in " + a + ":\n        " + b + ".append(item)\n    return " + b + "\n\n"
        elif k == 1:
            s = "export function " + fn + "(" + a + ") {\n  const " + b + " = document.querySelector('." + r.pick(CLASSES) + "');\n  if (!" + b + ") return null;\n  " + b + ".addEventListener('click', (event) => {\n    console.log(" + a + ", event.target);\n  });\n  return " + b + ";\n}\n\n"
        else:
            s = 'if [ -f "$' + a.upper() + '" ]; then\n  echo "' + sentence(r) + '"\n  cp "$' + a.upper() + '" "$' + b.upper() + '/"\nfi\n'
        out.append(s)
        n += len(s)
    return "".join(out)


MAGICS = [
    b"\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x3e\x00\x01\x00\x00\x00",
    b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00\xb8\x00\x00\x00\x00\x00\x00\x00@\x00",
    b"This program cannot be run in DOS mode.\r\r\n$\x00\x00\x00\x00\x00\x00\x00PE\x00\x00d\x86",
    b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", b"IDAT", b"\x00\x00\x00\x00IEND\xaeB`\x82",
    b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", b"\xff\xd8\xff\xe1Exif\x00\x00MM\x00*",
    b"GIF89a", b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\nstream\nendstream\nxref\ntrailer\n%%EOF\n",
    b"PK\x03\x04\x14\x00\x00\x00\x08\x00", b"PK\x01\x02\x14\x03\x14\x00", b"PK\x05\x06\x00\x00\x00\x00",
    b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", b"BZh91AY&SY", b"\xfd7zXZ\x00\x00\x04\xe6\xd6\xb4F",
    b"7z\xbc\xaf\x27\x1c\x00\x04", b"Rar!\x1a\x07\x01\x00", b"\x28\xb5\x2f\xfd", b"ustar\x0000", b"ustar  \x00",
    b"RIFF\x00\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00", b"OggS\x00\x02", b"ID3\x04\x00\x00",
    b"\x00\x00\x00\x18ftypmp42", b"\x00\x00\x00\x20ftypisom", b"\x1aE\xdf\xa3", b"SQLite format 3\x00",
    b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", b"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n",
    b"[Content_Types].xml", b"word/document.xml", b"META-INF/MANIFEST.MF", b"mimetypeapplication/vnd.oasis.opendocument.text",
    b"\xef\xbb\xbf", b"\xff\xfeW\x00i\x00n\x00d\x00o\x00w\x00s\x00", b"MORWEND\x1a", b"MWRREC01", b"MWRTAIL1",
    b"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", b"\xff\xff\xff\xff\xff\xff\xff\xff",
    b"\x55\x48\x89\xe5\x48\x83\xec\x10\x89\x7d\xfc\x48\x89\x75\xf0\xe8\x00\x00\x00\x00\xc9\xc3",
    b"\x48\x8b\x45\xf8\x48\x89\xc7\xe8\x00\x00\x00\x00\x90\x5d\xc3\x0f\x1f\x44\x00\x00",
    b".text\x00.data\x00.bss\x00.rodata\x00.symtab\x00.strtab\x00.shstrtab\x00.dynamic\x00.init\x00.fini\x00",
    b"GCC: (Debian 12.2.0-14) 12.2.0\x00", b"GLIBC_2.2.5\x00GLIBC_2.14\x00GLIBC_2.34\x00libc.so.6\x00",
    b"KERNEL32.dll\x00USER32.dll\x00GetProcAddress\x00LoadLibraryA\x00ExitProcess\x00",
]

UTF8 = [
    "Le système de fichiers a été créé avec succès. Voulez-vous ouvrir le dossier ? Très bien, à bientôt.",
    "Die Datei wurde erfolgreich gespeichert. Möchten Sie die Änderungen übernehmen? Größe: 12 KB, Straße, Grüße.",
    "El archivo se ha comprimido correctamente. ¿Desea continuar? Año, niño, información, canción.",
    "O arquivo foi extraído com sucesso. Não foi possível abrir a pasta. Informação, configuração.",
    "Il file è stato salvato. Perché non è possibile aprire la cartella? Città, università.",
    "Plik został zapisany. Nie można otworzyć folderu. Zażółć gęślą jaźń.",
    "Soubor byl úspěšně uložen. Příliš žluťoučký kůň úpěl ďábelské ódy.",
    "Файл успешно сохранён. Не удалось открыть папку. Привет, мир! Съешь же ещё этих мягких французских булок.",
    "Το αρχείο αποθηκεύτηκε. Γεια σου κόσμε. Ξεσκεπάζω την ψυχοφθόρα βδελυγμία.",
    "ファイルを保存しました。フォルダーを開けません。こんにちは世界。圧縮と展開、アーカイブ。",
    "文件已成功保存。无法打开文件夹。你好，世界。压缩文件，解压缩，存档。",
    "檔案已成功儲存。無法開啟資料夾。你好，世界。",
    "파일이 저장되었습니다. 폴더를 열 수 없습니다. 안녕하세요 세계.",
    "הקובץ נשמר בהצלחה. שלום עולם.", "تم حفظ الملف بنجاح. مرحبا بالعالم.",
    "फ़ाइल सफलतापूर्वक सहेजी गई। नमस्ते दुनिया।", "ไฟล์ถูกบันทึกเรียบร้อยแล้ว สวัสดีชาวโลก",
    "Dosya başarıyla kaydedildi. Klasör açılamadı. Merhaba dünya, şişe, ığdır.",
    "Tiedosto tallennettiin onnistuneesti. Hyvää päivää, äiti.", "Filen har sparats. Hej världen, åäö.",
    "“Quotes” ‘single’ — dash – en dash … ellipsis • bullet © ® ™ € £ ¥ ° ± × ÷ → ← ↑ ↓ ✓ ✗ ★ ♥ 😀 👍 🎉",
]


def utf8_text(r, budget):
    out = []
    n = 0
    while n < budget:
        s = r.pick(UTF8) + ("\n" if r.below(2) else " ")
        out.append(s)
        n += len(s.encode("utf-8"))
    return "".join(out)


def main():
    r = Rng(20240601)
    parts = [
        b"".join(MAGICS) * 2,
        utf8_text(r, 14000).encode("utf-8"),
        scripts(r, 30000).encode(),
        code_c(r, 40000).encode(),
        json_text(r, 32000).encode(),
        markup(r, 44000).encode(),
        ("\n".join(sorted(set(COMMON))) + "\n").encode(),
    ]
    head = b"".join(parts)
    # Prose fills the rest and ends the dictionary, nearest to the data that follows.
    tail = prose(r, SIZE - len(head) + 4096).encode()
    data = (head + tail)[:SIZE]
    assert len(data) == SIZE
    out = sys.argv[1] if len(sys.argv) > 1 else "-"
    if out == "-":
        sys.stdout.buffer.write(data)
    else:
        with open(out, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
