// Prints what the vocabulary files must say, for scripts/vocabulary.py: the type each
// handler table's term must have (from the catalogue's data type of the attribute that
// feeds it, or the type the handler stores itself) and every catalogued attribute with
// the type a term it feeds must have. Tab-separated lines:
//   term  TERM  TYPE  SOURCE      TYPE "object" for an event term, "-" for a term never set
//   attr  PROTOCOL  ID  NAME  TYPE
//   protocol  ID  NAME
#include <qosmos/ProtocolHandlerFactory.hpp>

#include <dpi/qmdpi.h>
#include <dpi/catalogue.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <iostream>
#include <string>

namespace vocabulary_terms {

std::string typeName(int type) {
    if (type == 0) return "-";
    return ferrowind::Vocabulary::getDataTypeAsString(static_cast<ferrowind::Vocabulary::DataType>(type));
}

std::string protocolName(int id) {
    const dpi::ProtocolEntry* p = dpi::findProtocol(id);
    return p && p->name ? p->name : std::to_string(id);
}

}  // namespace vocabulary_terms

int main() {
    using namespace vocabulary_terms;
    for (const HandlerDef& d : handlerTable()) {
        const std::string handler = protocolName(d.id);
        for (const _TERM_ATTR_TUPLE* row = d.table(); row->attributeId != 0 || row->termName; ++row) {
            if (!row->termName) continue;
            const int protocol = row->protocolId ? row->protocolId : d.id;
            const std::string source = protocolName(protocol) + "/" + std::to_string(row->attributeId);
            if (row->attributeId == QMDPI_ATTR_END_OF_MESSAGE || std::string(row->termName) == d.eventTerm) {
                std::cout << "term\t" << row->termName << "\tobject\t" << source << " (event)\n";
                continue;
            }
            bool stored = false;
            for (const auto& [term, type] : d.storedTypes)
                if (std::string(term) == row->termName) {
                    std::cout << "term\t" << row->termName << '\t' << typeName(type) << '\t' << handler
                              << " handler (stored)\n";
                    stored = true;
                }
            if (stored) continue;
            const dpi::AttrEntry* a = dpi::findAttr(protocol, row->attributeId);
            std::cout << "term\t" << row->termName << '\t'
                      << (a ? typeName(dpi::vocabularyTypeOf(a->type)) : std::string("unknown-attribute"))
                      << '\t' << source << (a ? std::string(" ") + a->name : std::string()) << '\n';
        }
    }
    for (const dpi::ProtocolEntry& p : dpi::protocols())
        std::cout << "protocol\t" << p.id << '\t' << p.name << '\n';
    for (const dpi::AttrEntry& a : dpi::attributes())
        std::cout << "attr\t" << a.protocol << '\t' << a.id << '\t' << a.name << '\t'
                  << typeName(dpi::vocabularyTypeOf(a.type)) << '\n';
    return 0;
}
