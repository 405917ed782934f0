# The one list of blocks: family folder and block name. Each line builds the plug-in <name>.so from
# blocks/<folder>/<name>.cpp and enters the block into the registry.
set(SELFTUNE_BLOCKS
    ultimate_pid/ug2_back
    ultimate_pid/ug2_fore
    ultimate_pid/ug2_bilin
    ultimate_pid/ug3_back
    ultimate_pid/ug3_fore
    ultimate_pid/ug3_bilin
    laws/law_coef
    laws/law_four
    laws/law_threepoly
    dual/pole2_dual
    dual/pole3_dual
    laws/law_ahead
)
