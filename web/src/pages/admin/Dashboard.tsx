// Three figures (documents, characters, provider balance) and a chart of questions per day, week,
// month or year over a chosen range.
import { BookOutlined, FontSizeOutlined, MessageOutlined, WalletOutlined } from '@ant-design/icons';
import { Alert, Card, Col, DatePicker, Row, Segmented, Space, Statistic, Tag, Typography } from 'antd';
import { BarElement, CategoryScale, Chart as ChartJS, LinearScale, Tooltip, type ChartOptions } from 'chart.js';
import dayjs, { type Dayjs } from 'dayjs';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Bar } from 'react-chartjs-2';
import { call, errorText, post } from '../../api/client';
import type { ChatRecord, DashboardInfo, DataChatLog } from '../../api/types';
import { thousands } from '../../utils/format';
import { buckets, type Unit } from '../../utils/stats';

ChartJS.register(CategoryScale, LinearScale, BarElement, Tooltip);

const UNITS: { label: string; value: Unit }[] = [
  { label: '按日', value: 'day' },
  { label: '按周', value: 'week' },
  { label: '按月', value: 'month' },
  { label: '按年', value: 'year' },
];

export default function Dashboard() {
  const [info, setInfo] = useState<DashboardInfo | null>(null);
  const [infoNote, setInfoNote] = useState('');
  const [range, setRange] = useState<[Dayjs, Dayjs]>([dayjs().subtract(29, 'day'), dayjs()]);
  const [unit, setUnit] = useState<Unit>('day');
  const [records, setRecords] = useState<ChatRecord[]>([]);
  const [chartError, setChartError] = useState('');
  const [chartLoading, setChartLoading] = useState(true);

  useEffect(() => {
    post<DashboardInfo>('/da/data')
      .then((env) => {
        setInfo(env.data);
        setInfoNote(env.status !== 0 ? String(env.statusMsg || '') : '');
      })
      .catch((e) => setInfoNote(errorText(e)));
  }, []);

  const start = range[0].format('YYYYMMDD');
  const end = range[1].format('YYYYMMDD');

  const loadChart = useCallback(async () => {
    setChartLoading(true);
    try {
      const d = await call<DataChatLog>('/da/dcd', { startdate: start, enddate: end });
      setRecords(d.records ?? []);
      setChartError('');
    } catch (e) {
      setChartError(errorText(e));
    } finally {
      setChartLoading(false);
    }
  }, [start, end]);

  useEffect(() => {
    loadChart();
  }, [loadChart]);

  const data = useMemo(() => buckets(records, unit, start, end), [records, unit, start, end]);
  const total = useMemo(() => records.reduce((s, r) => s + r.totalnumber, 0), [records]);
  const balance = info?.deepseekbalance?.balance_infos?.[0];

  const options: ChartOptions<'bar'> = {
    responsive: true,
    maintainAspectRatio: false,
    animation: { duration: 300 },
    plugins: {
      legend: { display: false },
      tooltip: { callbacks: { label: (ctx) => ` 提问 ${ctx.parsed.y} 次` } },
    },
    scales: {
      x: { grid: { display: false }, ticks: { maxRotation: 0, autoSkip: true } },
      y: { beginAtZero: true, ticks: { precision: 0 } },
    },
  };

  return (
    <>
      {infoNote && <Alert type="warning" showIcon message={infoNote} style={{ marginBottom: 16 }} />}
      <Row gutter={[16, 16]}>
        <Col xs={24} md={8}>
          <Card className="stat-card" loading={!info && !infoNote}>
            <Statistic title="知识库文档" value={info?.knnumbers ?? 0} suffix="篇" prefix={<BookOutlined />} />
          </Card>
        </Col>
        <Col xs={24} md={8}>
          <Card className="stat-card" loading={!info && !infoNote}>
            <Statistic title="知识库总字数" value={info?.knwordsnumber ?? 0} formatter={(v) => thousands(Number(v))} prefix={<FontSizeOutlined />} />
          </Card>
        </Col>
        <Col xs={24} md={8}>
          <Card className="stat-card" loading={!info && !infoNote}>
            <Statistic
              title={
                <Space>
                  大模型账户余额
                  {info &&
                    (info.deepseekbalance?.is_available ? <Tag color="green">可用</Tag> : <Tag color="default">不可用</Tag>)}
                </Space>
              }
              value={balance?.total_balance ?? '0.00'}
              suffix={balance?.currency ?? 'CNY'}
              prefix={<WalletOutlined />}
            />
            {balance && (
              <Typography.Text type="secondary" style={{ fontSize: 12 }}>
                赠送 {balance.granted_balance} · 充值 {balance.topped_up_balance}
              </Typography.Text>
            )}
          </Card>
        </Col>
      </Row>

      <Card
        className="page-card"
        style={{ marginTop: 16 }}
        title={
          <Space>
            <MessageOutlined />
            提问统计
            <Typography.Text type="secondary" style={{ fontWeight: 400 }}>
              区间内共 {thousands(total)} 次
            </Typography.Text>
          </Space>
        }
        extra={
          <Space wrap>
            <DatePicker.RangePicker
              value={range}
              allowClear={false}
              onChange={(v) => v && v[0] && v[1] && setRange([v[0], v[1]])}
              disabledDate={(d) => d.isAfter(dayjs(), 'day')}
              presets={[
                { label: '最近 7 天', value: [dayjs().subtract(6, 'day'), dayjs()] },
                { label: '最近 30 天', value: [dayjs().subtract(29, 'day'), dayjs()] },
                { label: '今年', value: [dayjs().startOf('year'), dayjs()] },
                { label: '最近 3 年', value: [dayjs().subtract(3, 'year').startOf('year'), dayjs()] },
              ]}
            />
            <Segmented options={UNITS} value={unit} onChange={(v) => setUnit(v as Unit)} />
          </Space>
        }
      >
        {chartError ? (
          <Alert type="error" showIcon message={chartError} />
        ) : (
          <div style={{ height: 320, opacity: chartLoading ? 0.5 : 1 }} data-testid="chat-chart">
            <Bar
              options={options}
              data={{
                labels: data.map((b) => b.label),
                datasets: [{ label: 'chat', data: data.map((b) => b.count), backgroundColor: '#0e7490', borderRadius: 4, maxBarThickness: 36 }],
              }}
            />
          </div>
        )}
      </Card>
    </>
  );
}
