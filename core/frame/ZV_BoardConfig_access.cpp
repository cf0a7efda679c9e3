#include "core/frame/ZV_BoardConfig.h"

// Apart from the rest of the board configuration: the board's card and the file-system layer
// reach these, and must not bring in all that board configuration needs.
ZV_BoardConfig *ZV_BoardConfig::_singleton;
ZV_BoardConfig::SdMountFn ZV_BoardConfig::_sdcard_mount;

namespace ZV {

ZV_BoardConfig *boardConfig()
{
    return ZV_BoardConfig::get_singleton();
}

} // namespace ZV
