#include "helper/request.h"

#include "base/json.h"

namespace mirvak::helper {

base::Result<Request> DecodeRequest(std::string_view line) {
  auto doc = base::json::Parse(line);
  if (!doc) return doc.error();
  auto reader = base::json::ObjectReader::From(*doc, "main.request");
  if (!reader) return reader.error();
  const auto& r = *reader;
  Request req;
  // Every field is read; the first wrongly typed one in the record's order is reported.
  base::Error errs[] = {
      r.String("op", req.Op),           r.String("uri", req.URI),
      r.String("transports", req.Transports), r.Bool("kill", req.Kill),
      r.Bool("iran_direct", req.IranDirect),  r.Bool("on", req.On),
      r.String("note", req.Note),       r.String("kind", req.Kind),
      r.String("text", req.Text),       r.String("app", req.App),
      r.String("os", req.OS),           r.String("model", req.Model),
      r.String("device", req.Device),   r.String("replace", req.Replace),
      r.Int64("id", req.ID),            r.String("place", req.Place),
  };
  for (auto& e : errs) {
    if (e) return e;
  }
  return req;
}

}  // namespace mirvak::helper
