#pragma once

#include <string>
#include <string_view>

namespace kestovar {

// Appends UTF-16 text to UTF-8 XML, escaped for element content. Characters that XML 1.0
// cannot carry (controls other than tab, LF and CR; unpaired surrogates; U+FFFE, U+FFFF)
// become U+FFFD, so the document always parses.
void append_xml_text(std::string& out, std::u16string_view text);

// The common case of append_xml_text, in one pass: appends text and returns true when it is
// printable ASCII that needs no escape and no xml:space="preserve" (no markup character, no
// tab or control, no space at either end or two in a row); otherwise appends nothing.
bool append_plain_xml_text(std::string& out, std::u16string_view text);

// The same for an attribute value in double quotes; white space characters are written as
// character references so that attribute normalisation keeps them.
void append_xml_attribute(std::string& out, std::u16string_view text);

// Whether text would lose white space at its ends without xml:space="preserve".
bool needs_space_preserve(std::u16string_view text);

} // namespace kestovar
