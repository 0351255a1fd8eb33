(function (nativeInvoke) {
  "use strict";
  return async function invoke(command, args = {}) {
    const reply = JSON.parse(await nativeInvoke(command, JSON.stringify(args)));
    if ("error" in reply) throw new Error(reply.error);
    return reply.value;
  };
})
