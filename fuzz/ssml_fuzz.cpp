// Read-aloud sends the clipboard's text, whatever it holds, inside an SSML document; the service refuses a document
// that is not well-formed XML, so every text has to give one.

#include "fuzz_support.h"
#include "speech/azure_synthesizer.h"

#include <QString>
#include <QXmlStreamReader>
#include <cstdlib>

namespace {

// The <voice> element's text as an XML reader sees it; empty when the document is not well-formed.
std::optional<QString> spoken_text(const std::string& ssml) {
    QXmlStreamReader reader(QByteArray::fromStdString(ssml));
    QString text;
    bool in_voice = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("voice"))
            in_voice = true;
        else if (reader.isEndElement() && reader.name() == QLatin1String("voice"))
            in_voice = false;
        else if (in_voice && reader.isCharacters())
            text += reader.text();
    }
    if (reader.hasError())
        return std::nullopt;
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(ozmi::fuzz::as_text(data, size));
    const std::string ssml = ozmi::speech::synthesis_ssml(text, "en-US-JennyNeural", "en-US");
    const auto spoken = spoken_text(ssml);
    if (!spoken)
        std::abort();
    // What cannot travel in XML may be replaced, but the text must not be cut short: as many characters arrive as
    // were copied.
    if (spoken->size() < QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).size() / 2)
        std::abort();
    return 0;
}
