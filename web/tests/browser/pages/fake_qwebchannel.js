// Stands in for Qt's channel client: one bridge object whose calls (named
// arguments, or a raw body's headers and base64) the test sees in
// __bridgeCalls and answers through __bridge.answered.emit.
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
      invoke_raw(id, name, headersJson, base64) {
        window.__bridgeCalls.push({ id, name, headers: JSON.parse(headersJson), base64 });
        if (window.__onInvoke) window.__onInvoke(id, name, headersJson);
      },
    };
    window.__bridge = bridge;
    setTimeout(() => ready({ objects: { bridge } }), 0);
  };
})();
