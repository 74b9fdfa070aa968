#include "collect/log_text.h"

#include <memory>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/text_format.h"

namespace agent::collect {

std::string ToLogText(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  if (const google::protobuf::FieldDescriptor* token =
          message.GetDescriptor()->FindFieldByName("Token")) {
    std::unique_ptr<google::protobuf::Message> copy(message.New());
    copy->CopyFrom(message);
    copy->GetReflection()->ClearField(copy.get(), token);
    printer.PrintToString(*copy, &out);
  } else {
    printer.PrintToString(message, &out);
  }
  // Single-line mode ends every field with a blank, the last one included.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace agent::collect
