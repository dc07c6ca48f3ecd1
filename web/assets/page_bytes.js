// Bytes between this page and the native side, both ways, never as text in
// the channel (src/shell/page_bytes.h has the native half and the whole
// contract):
//   in   a command's raw body, held under the call's id until the native side
//        takes it by running window.__vxrTakeBody(id) in this page, which
//        hands the typed array over as bytes; the named arguments beside it
//        go as the call's JSON (numbers as numbers)
//   out  every result of bytes, a response of the raw route
//        /raw/<token>/<what>?<arguments>&n=<order>: a read of the route's
//        own (readRaw) or a channel call's result held for this page
//        (takeResult). This module asks for the window's token once and
//        numbers the requests in the order they are made, which is the
//        order the native side runs them in.

// call id -> the raw body of a call until the native side takes it, or the
// call is answered
const heldBodies = new Map();
let askToken = null;
let token = null;
let nextOrder = 0;

/** Makes the body takeable by the native side; `ask` gets the window's token. */
export function connectPageBytes(ask) {
  askToken = ask;
  Object.defineProperty(window, '__vxrTakeBody', {
    configurable: true,
    value: (id) => {
      const body = heldBodies.get(id);
      heldBodies.delete(id);
      return body;
    },
  });
}

/**
 * Call `id` of command `name` with its body `bytes` and the JSON text of the
 * named arguments beside it, on the bridge object `obj`: the body is held
 * until the native side takes it; the caller leaves it unchanged until the
 * call is answered.
 */
export function invokeHeld(obj, id, name, bytes, argsJson) {
  heldBodies.set(id, bytes);
  obj.invoke_held(id, name, argsJson);
}

/** The call is answered: a body the native side did not take goes. */
export function release(id) { heldBodies.delete(id); }

function windowToken() {
  token ??= Promise.resolve().then(() => askToken?.()).then((t) => {
    if (typeof t !== 'string') throw new Error('read_error');
    // each issue starts the window's order afresh
    nextOrder = 0;
    return t;
  });
  token.catch(() => { token = null; });
  return token;
}

// One raw request: the response's bytes, or its failure text as the error.
// Its place in the order is taken once the token is there, in the order of
// the calls (the token's waiters run in the order they came).
function rawRequest(what, query) {
  return windowToken().then((t) => new Promise((resolve, reject) => {
    const order = nextOrder++;
    const x = new XMLHttpRequest();
    const args = new URLSearchParams({ ...query, n: String(order) });
    x.open('GET', `/raw/${t}/${what}?${args}`);
    x.responseType = 'arraybuffer';
    x.onload = () => {
      if (x.getResponseHeader('content-type') === 'application/octet-stream') resolve(x.response);
      else reject(new Error(new TextDecoder().decode(x.response ?? new ArrayBuffer(0)) || 'read_error'));
    };
    x.onerror = () => reject(new Error('read_error'));
    x.send();
  }));
}

/** A read of the route's own command (e.g. clipx_read with i, offset, count): an ArrayBuffer. */
export function readRaw(command, args) { return rawRequest(command, args); }

/** The bytes of call `id`'s answer {"raw": id}, held for this page once. */
export function takeResult(id) { return rawRequest('result', { call: id }); }
