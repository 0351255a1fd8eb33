# The regular-expression matcher never asks the runtime's interrupt handler, so a
# catastrophic backtracking pattern such as /(a+)+$/ on a long subject would ignore the
# run's deadline and Ctrl+C for as long as it takes (hours). This adds a step counter to
# the backtracking loop that calls the interrupt handler every few thousand steps, and
# keeps the engine's uncatchable "interrupted" error instead of replacing it with its
# out-of-memory message. Included by cmake/QuickJS.cmake with QJS_SRC_DIR set.

function(qv_patch_file file from to)
  file(READ "${file}" text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    string(FIND "${text}" "${to}" done)
    if(done EQUAL -1)
      message(FATAL_ERROR "quickjs patch: pattern not found in ${file}:\n${from}")
    endif()
    return()
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

set(_re "${QJS_SRC_DIR}/libregexp.c")
qv_patch_file("${_re}" "    void *opaque; /* used for stack overflow check */\n"
  "    void *opaque; /* used for stack overflow check */\n    int interrupt_counter; /* steps left before asking the interrupt handler */\n")
qv_patch_file("${_re}" "    s->opaque = opaque;\n\n    s->state_size"
  "    s->opaque = opaque;\n    s->interrupt_counter = 10000;\n\n    s->state_size")
qv_patch_file("${_re}" "    for(;;) {\n        //        printf(\"top=%p: pc=%d\\n\""
  "    for(;;) {\n        if (unlikely(--s->interrupt_counter <= 0)) {\n            s->interrupt_counter = 10000;\n            if (lre_check_timeout(s->opaque))\n                return -1;\n        }\n        //        printf(\"top=%p: pc=%d\\n\"")
set(_reh "${QJS_SRC_DIR}/libregexp.h")
qv_patch_file("${_reh}" "void *lre_realloc(void *opaque, void *ptr, size_t size);\n"
  "void *lre_realloc(void *opaque, void *ptr, size_t size);\n/* nonzero (with the exception set) when the runtime asks to interrupt */\nint lre_check_timeout(void *opaque);\n")

set(_qjs "${QJS_SRC_DIR}/quickjs.c")
qv_patch_file("${_qjs}" "void *lre_realloc(void *opaque, void *ptr, size_t size)\n{"
  "int lre_check_timeout(void *opaque)\n{\n    JSContext *ctx = opaque;\n    return __js_poll_interrupts(ctx) != 0;\n}\n\nvoid *lre_realloc(void *opaque, void *ptr, size_t size)\n{")
qv_patch_file("${_qjs}" "            JS_ThrowInternalError(ctx, \"out of memory in regexp execution\");"
  "            if (!JS_IsUncatchableError(ctx, ctx->rt->current_exception))\n                JS_ThrowInternalError(ctx, \"out of memory in regexp execution\");")
