# The one list of blocks: family folder and block name. Each line builds the plug-in <name>.so from
# blocks/<folder>/<name>.cpp and enters the block into the registry.
set(SELFTUNE_BLOCKS
    ultimate_pid/ug2_back
    ultimate_pid/ug2_fore
    ultimate_pid/ug2_bilin
    ultimate_pid/ug3_back
    ultimate_pid/ug3_fore
    ultimate_pid/ug3_bilin
    ultimate_pid/ug2_integ
    ultimate_pid/ug3_integ
    ultimate_pid/ug2_deriv
    ultimate_pid/ug3_deriv
    ultimate_pid/ug2_filt
    ultimate_pid/ug3_filt
    ultimate_pid/ug2_four
    ultimate_pid/ug3_four
    ultimate_pid/ug2_kmod
    ultimate_pid/ug3_kmod
    ultimate_pid/ug2_params
    ultimate_pid/ug3_params
    laws/law_params
    laws/law_coef
    laws/law_four
    laws/law_threepoly
)
