#pragma once
// What kind of content an HTML attribute holds, by its name: the escaper
// picks the escaping of an attribute's value by it.

#include <string_view>

namespace tmpl::detail {

// The kinds of content an escaper tells apart, for values of each trust and
// for attribute values.
enum class ContentType { Plain, CSS, HTML, HTMLAttr, JS, JSStr, URL, Srcset, Unsafe };

// The type of the attribute with the lower-case name name. Unsafe marks
// attributes whose values no escaping makes safe to take from a template's data.
ContentType attrType(std::string_view name);

}  // namespace tmpl::detail
