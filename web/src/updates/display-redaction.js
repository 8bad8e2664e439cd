// The error-text filter the update, upload and flashing dialogs apply before they show or log a
// message: key material, secrets after their names, credentials in web addresses and long hex
// runs are hidden, control characters become spaces, and the text is cut to 1024 characters.
const MAX_CHARS = 1024;
const SECRET_NAMES = 'password|passphrase|recipient_private|key1|key2|seed|private_der';

export function redactForDisplay(value) {
  let text = String(value ?? '');
  text = text.replace(/-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?(-----END [A-Z0-9 ]*PRIVATE KEY-----|$)/g, '[私钥已隐藏]');
  text = text.replace(new RegExp(`((?:${SECRET_NAMES})["']?\\s*[:=]\\s*["']?)[^\\s"',;&}]+`, 'gi'), '$1[已隐藏]');
  text = text.replace(/([a-z][a-z0-9+.-]*:\/\/)[^/\s@]+@/gi, '$1[凭证已隐藏]@');
  text = text.replace(/[0-9a-fA-F]{64,}/g, '[长值已隐藏]');
  // eslint-disable-next-line no-control-regex
  text = text.replace(/[\u0000-\u001f\u007f]/g, ' ');
  return Array.from(text).slice(0, MAX_CHARS).join('');
}
