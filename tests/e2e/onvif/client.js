// The npm onvif client against the device; one command per run, one JSON line out.
//   probe                         WS-Discovery Probe, the devices found
//   connect HOST PASSWORD         start-up, profiles with stream URIs, device information
//   admin HOST PASSWORD           SetSystemDateAndTime 2030-01-02 03:04:05 UTC and SystemReboot (at the
//                                 DeviceIO address of GetCapabilities), with wrong and right passwords
'use strict';
const { Cam, Discovery } = require('onvif');

let printed = false;
// One line, then the end: keep-alive sockets must not hold the process.
const out = (value) => {
  if (!printed) process.stdout.write(JSON.stringify(value) + '\n', () => process.exit(0));
  printed = true;
};
// The client throws from its callbacks on some refusals: that too is an error.
process.on('uncaughtException', (e) => { out({ error: e.message }); });
const [command, host, password] = process.argv.slice(2);


if (command === 'probe') {
  const addresses = {};
  Discovery.on('error', () => {});
  Discovery.on('device', (cam, rinfo, xml) => {
    const found = /<wsa:Address>([^<]*)<\/wsa:Address>/.exec(xml);
    addresses[cam.hostname] = found ? found[1] : '';
  });
  Discovery.probe({ timeout: 1500 }, (err, cams) => {
    out({ devices: (cams || []).map((c) => ({ address: addresses[c.hostname], xaddrs: c.xaddrs.map((x) => x.href) })) });
  });
} else if (command === 'connect') {
  const cam = new Cam({ hostname: host, port: 80, username: 'vomut', password, timeout: 8000, autoconnect: false });
  cam.connect((err) => {
    if (err) return out({ error: err.message });
    const profiles = [];
    let left = cam.profiles.length;
    cam.getDeviceInformation((e, info) => {
      const finish = () => out({ serial: info && info.serialNumber, sources: cam.videoSources ? 1 : 0, profiles });
      if (left === 0) return finish();
      cam.profiles.forEach((p) => {
        cam.getStreamUri({ protocol: 'RTSP', profileToken: p.$.token }, (e2, uri) => {
          const r = p.videoEncoderConfiguration.resolution;
          profiles.push({ token: p.$.token, width: r.width, height: r.height, uri: e2 ? 'error: ' + e2.message : uri.uri });
          if (--left === 0) finish();
        });
      });
    });
  });
} else if (command === 'admin') {
  // The clock and the reboot, in order: refused without the password, done with
  // it (UsernameToken, and HTTP Digest after the 401); the reboot last.
  const results = {};
  const date = { dateTimeType: 'Manual', dateTime: new Date(Date.UTC(2030, 0, 2, 3, 4, 5)) };
  const step = (name, pass, wsSecurity, action, next) => {
    const cam = new Cam({ hostname: host, port: 80, username: 'vomut', password: pass, timeout: 8000,
      autoconnect: false, useWSSecurity: wsSecurity });
    cam.connect((err) => {
      if (err) { results[name] = 'error: ' + err.message; return next(); }
      let done = false;
      const finish = (value) => { if (!done) { done = true; results[name] = value; next(); } };
      try {
        action(cam, finish);
      } catch (e) {
        finish('error: ' + e.message);
      }
    });
  };
  const setDate = (cam, finish) => cam.setSystemDateAndTime(date, (e) => finish(e ? 'error: ' + e.message : 'ok'));
  const reboot = (cam, finish) => cam.getCapabilities((e) => {
    if (e) return finish('error: ' + e.message);
    cam.systemReboot((e2, message) => finish(e2 ? 'error: ' + e2.message : message + ' at ' + cam.uri.deviceIO.path));
  });
  process.removeAllListeners('uncaughtException');
  let current = null;
  process.on('uncaughtException', (e) => { if (current) current('error: ' + e.message); });
  const steps = [
    ['date_wrong_token', 'wrong', true, setDate], ['date_wrong_digest', 'wrong', false, setDate],
    ['date_token', password, true, setDate], ['date_digest', password, false, setDate],
    ['reboot_wrong', 'wrong', true, reboot], ['reboot', password, true, reboot],
  ];
  const run = (i) => {
    if (i === steps.length) return out(results);
    const [name, pass, ws, action] = steps[i];
    step(name, pass, ws, (cam, finish) => { current = finish; action(cam, finish); }, () => run(i + 1));
  };
  run(0);
} else {
  out({ error: 'unknown command' });
}
