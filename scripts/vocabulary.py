#!/usr/bin/python3
"""Checks (and with --write makes) the protocol vocabularies of etc/vocabularies/
against the DPI catalogue and the handler table, so that a term and the attribute
that feeds it never disagree on a type.

One file per term family: the terms "F.x" live in etc/vocabularies/F.xml. What a
term's type must be comes from
  - the handler table (tests/tools/vocabulary_terms prints it): each table term
    has the vocabulary type of its attribute's catalogue data type, or the type the
    handler stores itself, and an event term is an object;
  - for the shared email, database and sql terms, until their handlers land, the
    attributes that feed them (SHARED below) and the SQL texts the SQL extractors set.
Terms of a file that nothing here names are left as they are.

  scripts/vocabulary.py --tool build-asan/tests/vocabulary_terms [--write]

Exits 1 and names every disagreement (a missing file or term, another type, two
feeders of one term with different types, a term defined in two files); --write
rewrites the files instead (types mended, missing terms and files added), to be
reviewed with git diff.
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
VOCABULARIES = ROOT / "etc/vocabularies"

# Shared terms fed by value from several protocols' attributes ("protocol/attribute"),
# from the mail (SMTP 186, POP3 147, IMAP 75, MAPI 110) and database (MySQL 126,
# PostgreSQL 150, TDS 208, TNS 213) tables; terms their handlers only set themselves
# join when the handlers land.
SHARED = {
    "database.bind-variable-value": "126/854 150/854",
    "database.result-column-count": "126/849 150/849",
    "database.result-row-count": "126/848 150/848 213/848",
    "database.sql-error-code": "126/845 150/845 213/845",
    "database.sql-error-code-int": "208/845",
    "email.action": "110/512",
    "email.attach-content": "147/514",
    "email.attach-content-decoded": "147/693 75/693",
    "email.attach-disposition": "186/515 147/515",
    "email.attach-filename": "186/516 147/516 75/516 110/516",
    "email.attach-mime-type": "75/518",
    "email.attach-size": "186/519 110/519",
    "email.attach-size-decoded": "186/857",
    "email.attach-transfer-encoding": "186/659 147/659 75/659",
    "email.attach-type": "186/520 147/520",
    "email.contact-alias": "110/615",
    "email.contact-email": "110/616",
    "email.content": "186/530 147/530 110/530",
    "email.content-body": "186/680 147/680 75/680",
    "email.content-header": "75/679",
    "email.content-transfer-encoding": "186/649 147/649",
    "email.date": "186/532 147/532 75/532",
    "email.file-type": "186/806 147/806",
    "email.greeting-message": "186/631 147/631 75/631",
    "email.importance": "110/681",
    "email.login": "186/550 147/550 75/550 110/550",
    "email.login-server": "147/641 75/641 110/641",
    "email.message-id": "186/557 147/553 75/553",
    "email.method": "186/555 147/555 75/555",
    "email.mime-type": "186/556 147/556 75/556",
    "email.msglist-receiver": "110/569",
    "email.msglist-receiver-email": "110/571",
    "email.msglist-sender": "110/572",
    "email.msglist-size": "110/575",
    "email.msglist-subject": "110/576",
    "email.password": "186/578 147/578 75/578",
    "email.received-by-ip": "186/655 147/655 75/655",
    "email.received-by-name": "186/654 147/654 75/654",
    "email.received-date": "186/657 147/657 75/657",
    "email.received-from-ip": "186/652 147/652 75/652",
    "email.received-from-name": "186/651 147/651 75/651",
    "email.received-server-agent": "186/749 147/749 75/749",
    "email.received-with": "186/656 147/656 75/656",
    "email.receiver": "186/585 147/585 75/585 110/585",
    "email.receiver-alias": "186/586 147/586 75/586 110/586",
    "email.receiver-email": "186/593 147/593 75/593 110/593",
    "email.receiver-type": "186/597 147/597 75/597",
    "email.reply-to": "186/598 147/598 75/598",
    "email.sender": "186/600 147/600 75/600 110/600",
    "email.sender-alias": "186/601 147/601 75/601 110/601",
    "email.sender-email": "186/602 147/602 75/602 110/602",
    "email.server-response": "186/694 147/694 75/694",
    "email.subject": "186/607 147/607 75/607 110/607",
    "email.user-agent": "186/626 147/626 75/626",
    "email.xmailer": "186/658 147/658",
}
# Set as text by the SQL extractors: the tables a statement touches, its kinds.
SET_AS_TEXT = {"sql.affected-tables": "the SQL extractors", "sql.statement-type": "the SQL extractors"}
FAMILY_NAMES = {"email": ("Email", "Terms shared by the mail protocols (SMTP, POP3, IMAP, MAPI)"),
                "database": ("Database", "Terms shared by the database protocols (MySQL, PostgreSQL, TDS, TNS)"),
                "sql": ("SQL", "Statement analysis of the SQL text of the database protocols")}
TERM = re.compile(r'(<Term id="([^"]+)">)(.*?)(</Term>)', re.S)
TYPE = re.compile(r"<Type>([^<]*)</Type>")


def expected_terms(tool_output):
    """term -> list of (type, source); type "-" means the term must exist, any type."""
    want, attrs, protocols = {}, {}, {}
    for line in tool_output.splitlines():
        fields = line.split("\t")
        if fields[0] == "term":
            want.setdefault(fields[1], []).append((fields[2], fields[3]))
        elif fields[0] == "attr":
            attrs[(int(fields[1]), int(fields[2]))] = (fields[3], fields[4])
        elif fields[0] == "protocol":
            protocols[int(fields[1])] = fields[2]
    for term, feeders in SHARED.items():
        for feeder in feeders.split():
            protocol, attribute = (int(x) for x in feeder.split("/"))
            name, type_ = attrs.get((protocol, attribute), ("?", "unknown-attribute"))
            source = f"{protocols.get(protocol, protocol)}/{attribute} {name}"
            want.setdefault(term, []).append((type_, source))
    for term, who in SET_AS_TEXT.items():
        want.setdefault(term, []).append(("string", f"text set by {who}"))
    return want


def read_files():
    """family -> (path, text, {term: type}); and term -> files defining it."""
    files, where = {}, {}
    for path in sorted(VOCABULARIES.glob("*.xml")):
        text = path.read_text()
        terms = {}
        for m in TERM.finditer(text):
            t = TYPE.search(m.group(3))
            terms[m.group(2)] = t.group(1) if t else ""
            where.setdefault(m.group(2), []).append(path.name)
        files[path.stem] = (path, text, terms)
    return files, where


def problems_of(want, files, where):
    problems, fixes = [], {}  # fixes: term -> type to write ("-": leave the type alone)
    for term in sorted(want):
        sources = want[term]
        typed = sorted({t for t, _ in sources if t != "-"})
        if len(typed) > 1 or "unknown-attribute" in typed:
            problems.append(f"{term}: its feeders disagree: " + ", ".join(f"{s} gives {t}" for t, s in sources))
            continue
        type_ = typed[0] if typed else "-"
        family = term.split(".", 1)[0]
        if family not in files:
            problems.append(f"{term}: etc/vocabularies/{family}.xml is missing")
            fixes[term] = type_
            continue
        have = files[family][2].get(term)
        source = ", ".join(s for _, s in sources)
        if have is None:
            problems.append(f"{term}: missing from {family}.xml ({source})")
            fixes[term] = type_
        elif type_ != "-" and have != type_:
            problems.append(f"{term}: {family}.xml says {have}, {source} gives {type_}")
            fixes[term] = type_
    for term, names in sorted(where.items()):
        if len(names) > 1:
            problems.append(f"{term}: defined in {' and '.join(names)}")
    return problems, fixes


def term_block(term, type_, sources, indent="    "):
    comment = "From " + ", ".join(s for _, s in sources)
    return (f'{indent}<Term id="{term}">\n{indent}  <Type>{type_}</Type>\n'
            f"{indent}  <Comment>{comment}</Comment>\n{indent}</Term>\n")


def write(want, files, fixes):
    by_family = {}
    for term, type_ in fixes.items():
        by_family.setdefault(term.split(".", 1)[0], []).append(term)
    for family, terms in sorted(by_family.items()):
        if family in files:
            path, text, have = files[family]
        else:
            path = VOCABULARIES / f"{family}.xml"
            name, comment = FAMILY_NAMES.get(family, (family.upper(), f"Terms of {family.upper()}"))
            text = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                    '<FwConfig xmlns="http://marrowfin.org/ferrowind/config" version="8.1.1">\n'
                    f'  <Vocabulary id="{family}">\n    <Name>{name}</Name>\n    <Comment>{comment}</Comment>\n'
                    "    <Locked>true</Locked>\n  </Vocabulary>\n</FwConfig>\n")
            have = {}
        added = ""
        for term in sorted(terms):
            type_ = fixes[term]
            if term in have:
                if type_ == "-":
                    continue
                text = re.sub(r'(<Term id="%s">.*?<Type>)[^<]*(</Type>)' % re.escape(term),
                              lambda m: m.group(1) + type_ + m.group(2), text, count=1, flags=re.S)
            elif type_ != "-":
                added += term_block(term, type_, want[term])
            else:
                print(f"{term}: no type to derive; add it to {path.name} by hand", file=sys.stderr)
        if added:
            at = text.rindex("  </Vocabulary>")
            text = text[:at] + added + text[at:]
        path.write_text(text)
        print(f"wrote {path.relative_to(ROOT)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the vocabulary_terms program of a build")
    parser.add_argument("--write", action="store_true", help="rewrite the files instead of failing")
    args = parser.parse_args()
    output = subprocess.run([args.tool], capture_output=True, text=True, check=True).stdout
    want = expected_terms(output)
    files, where = read_files()
    problems, fixes = problems_of(want, files, where)
    if args.write:
        write(want, files, fixes)
        return 0
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} disagreements; scripts/vocabulary.py --tool {args.tool} --write mends them",
              file=sys.stderr)
        return 1
    print(f"{len(want)} terms agree with the catalogue and the handler table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
