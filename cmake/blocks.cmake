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
    pole/pole2_k_v1
    pole/pole2_k_v2
    pole/pole2_m_v1
    pole/pole2_m_v2
    settle/fset2_a
    settle/fset3_a
    settle/fset2_b
    settle/fset3_b
)
