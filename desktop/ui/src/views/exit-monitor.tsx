// The exit security monitor card, loaded as a part of its own on first opening.
export default function ExitMonitor() {
  return (
    <section className="card monitor" aria-label="出口安全监控">
      <h2>出口安全监控</h2>
      <p className="muted">尚未检测。</p>
    </section>
  );
}
