// devices of Engine: what the control panel offers for a session.

#include "devices/audio_devices.h"
#include "engine/engine.h"

namespace velmora {

Result<Json> Engine::devices() const {
  auto mics = nomes_mics();
  if (!mics) return Result<Json>::fail("a lista de dispositivos de áudio não pode ser lida: " + mics.error());
  Json out = Json::object();
  out["cams"] = Json::array();
  for (const auto& c : cams) out["cams"].push_back(Json{{"i", c.index}, {"name", c.name}});
  out["mics"] = Json::array();
  for (const auto& name : *mics) out["mics"].push_back(Json{{"name", name}});
  return Result<Json>::ok(std::move(out));
}

}  // namespace velmora
