# kestrane_expect_same_list(ACTUAL EXPECTED WHAT): fail, naming what is
# missing and what is extra, unless the two lists hold the same items.
function(kestrane_expect_same_list actual expected what)
    list(SORT actual)
    list(SORT expected)
    if(NOT actual STREQUAL expected)
        set(missing ${expected})
        list(REMOVE_ITEM missing ${actual})
        set(extra ${actual})
        list(REMOVE_ITEM extra ${expected})
        message(FATAL_ERROR "${what}\n  missing: ${missing}\n  extra: ${extra}")
    endif()
endfunction()
