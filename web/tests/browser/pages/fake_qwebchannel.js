// Stands in for Qt's channel client: one bridge object whose calls (named
// arguments, beside a raw body or not, and the bytes taken from the page) the
// test sees in __bridgeCalls and answers through __bridge.answered.emit.
(function () {
  const signal = () => {
    const handlers = [];
    return { connect: (h) => handlers.push(h), emit: (...args) => handlers.forEach((h) => h(...args)) };
  };
  window.__bridgeCalls = [];
  window.__channelsMade = 0;
  window.QWebChannel = function (transport, ready) {
    window.__channelsMade++;
    if (transport !== window.qt.webChannelTransport) throw new Error('wrong transport');
    const bridge = {
      answered: signal(),
      event: signal(),
      invoke(id, name, argsJson) {
        window.__bridgeCalls.push({ id, name, args: JSON.parse(argsJson) });
        if (window.__onInvoke) window.__onInvoke(id, name, argsJson);
      },
      // Takes the held body a moment later, as the native side does (unless
      // __leaveBodies), and copies it as bytes.
      invoke_held(id, name, argsJson) {
        const call = { id, name, args: JSON.parse(argsJson) };
        window.__bridgeCalls.push(call);
        setTimeout(() => {
          if (!window.__leaveBodies) {
            const body = window.__vxrTakeBody(id);
            call.bytes = ArrayBuffer.isView(body) ? Array.from(new Uint8Array(body.buffer, body.byteOffset, body.byteLength)) : body;
          }
          if (window.__onInvoke) window.__onInvoke(id, name, argsJson);
        }, 0);
      },
    };
    window.__bridge = bridge;
    setTimeout(() => ready({ objects: { bridge } }), 0);
  };
})();
