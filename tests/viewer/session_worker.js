// The receiver's encoded transform of session.html: frames pass unchanged; a
// message from the page asks the sender for a keyframe (a picture-loss
// request on the wire) and is answered with the outcome.
let transformer = null;
self.onrtctransform = (ev) => {
  transformer = ev.transformer;
  transformer.readable.pipeTo(transformer.writable).catch(() => {});
};
self.onmessage = async () => {
  try {
    if (!transformer) throw new Error('no transform yet');
    await transformer.sendKeyFrameRequest();
    self.postMessage({ ok: true });
  } catch (e) {
    self.postMessage({ ok: false, error: String(e && e.message || e) });
  }
};
